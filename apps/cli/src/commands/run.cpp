// `run`: one backup run of one job. Every input file is read whole, the engine seals them into
// objects and a signed manifest, the summary and the run's audit line are printed, the objects
// go to the target directory (or into the state for the other kinds of target) and the state is
// saved last.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/handlers.hpp"
#include "common/errors.hpp"
#include "common/hex.hpp"
#include "norvo/base/parallel.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/system_error.hpp"
#include "norvobackup/engine/backup.hpp"
#include "norvobackup/storage/local_filesystem.hpp"
#include "norvocore/audit/audit.hpp"
#include "state/session.hpp"

namespace norvobackup::cli {
namespace {

// The audit event of a backup run of `job_id`: the worker service acting on the job.
norvocore::AuditEvent run_completed_event(norvocore::ProductId product,
                                          const norvocore::TenantId& tenant_id,
                                          const norvocore::WorkspaceId& workspace_id,
                                          const BackupJobId& job_id, norvocore::AuditResult result,
                                          const norvocore::Timestamp& occurred_at) {
  norvocore::AuditActor actor{.actor_type = norvocore::AuditActorType::Service,
                              .actor_id = "norvobackup-worker",
                              .display_name_encrypted = std::nullopt};
  norvocore::AuditTarget target{.target_type = "backup_job", .target_id = job_id.to_string()};
  norvocore::AuditEvent event = norvocore::AuditEvent::create(
      std::move(product), std::move(actor), std::move(target), "backup.run.completed", result,
      norvocore::AuditCategory::Backup, occurred_at);
  event.tenant_id = tenant_id;
  event.workspace_id = workspace_id;
  return event;
}

// Prints the run's audit line with `result`, the event built afresh from the clock.
norvo::Result<void, std::string> print_audit_line(std::ostream& out, const BackupJob& job,
                                                  norvocore::AuditResult result) {
  const norvocore::AuditEvent event = run_completed_event(
      product_id(), job.tenant_id, job.workspace_id, job.id, result, norvocore::Timestamp::now());
  out << "  audit: " << event.to_compact_json() << '\n';
  return {};
}

// Puts the run's objects where its target keeps them: object files in a local-filesystem
// target's directory (the "stored:" line printed after the last one), or the state's `objects`.
norvo::Result<void, std::string> store_objects(std::ostream& out, State& state,
                                               const BackupTarget& target,
                                               std::vector<StoredObject> objects,
                                               const std::filesystem::path& state_path) {
  if (target.target_type != TargetType::LocalFilesystem) {
    for (StoredObject& object : objects) {
      const norvocore::ObjectId id = object.object_reference.object_id;
      state.objects.insert_or_assign(id, std::move(object));
    }
    return {};
  }
  if (!target.local_path) return norvo::fail(no_target_path_error());
  auto adapter = LocalFilesystemAdapter::create(std::filesystem::path(*target.local_path));
  if (!adapter) return norvo::fail(storage_error_to_string(std::move(adapter).error()));
  // The objects are put on a few threads, their flushes overlapping. Should one fail, the
  // objects put after it in order are taken out again: what stays on disk and the error are
  // those of putting one object after another and stopping at the first failure. The cores the
  // objects leave idle go to the text of each large one: all of them for a run of one file.
  const std::size_t count = objects.size();
  const std::size_t threads = norvo::parallel_threads(count);
  const std::size_t text_threads = std::max<std::size_t>(
      1, norvo::parallel_threads(std::numeric_limits<std::size_t>::max()) / threads);
  auto puts = norvo::collect_in_parallel(count, threads, [&](std::size_t i) {
    auto put = adapter->put(objects[i], text_threads);
    // The object is on disk; its ciphertext need not stay in memory.
    if (put) norvo::WipedBytes().swap(objects[i].payload.ciphertext);
    return put;
  });
  for (std::size_t i = 0; i < count; ++i) {
    // Every slot up to the first failure is filled.
    if (*puts[i]) continue;
    for (std::size_t later = i + 1; later < count; ++later) {
      if (puts[later] && *puts[later]) {
        (void)norvo::os::remove_file(
            adapter->object_path(objects[later].object_reference.object_id));
      }
    }
    return norvo::fail(storage_error_to_string(std::move(*puts[i]).error()));
  }
  out << "  stored:         " << objects.size() << " object(s) durably on disk at "
      << *target.local_path << " (not in " << display_path(state_path) << ")\n";
  return {};
}

// Reads every input file whole, into wiping memory with room for the authentication tag, each
// labelled with its path as typed; the first file in order that cannot be read is the error.
// Regular files are read on a few threads. A FIFO, device or socket among them could block or
// never end: then all are read one after another, so that an unreadable file listed before it
// is still reported at once.
norvo::Result<std::vector<OwnedInputFile>, std::string> read_inputs(
    const std::vector<std::filesystem::path>& paths) {
  const std::size_t count = paths.size();
  std::size_t threads = norvo::parallel_threads(count);
  for (const std::filesystem::path& path : paths) {
    std::error_code ignored;
    const auto type = std::filesystem::status(path, ignored).type();
    if (type != std::filesystem::file_type::regular &&
        type != std::filesystem::file_type::directory &&
        type != std::filesystem::file_type::not_found) {
      threads = 1;
    }
  }
  auto contents = norvo::collect_in_parallel(count, threads, [&](std::size_t i) {
    return norvo::os::read_file_secret(paths[i], norvocore::EncryptedEnvelope::kTagBytes);
  });
  std::vector<OwnedInputFile> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Every slot up to the first failure is filled.
    auto& content = *contents[i];
    if (!content) return norvo::fail(failed_to_read(paths[i], std::move(content).error()));
    files.push_back(
        OwnedInputFile{.label = display_path(paths[i]), .content = std::move(*content)});
  }
  return files;
}

}  // namespace

CommandResult handle_run(CommandContext& ctx, const RunArgs& args) {
  NORVO_ASSIGN_OR_RETURN(StateSession session, StateSession::load(ctx.state_path));
  State& state = session.state();
  NORVO_ASSIGN_OR_RETURN(const BackupJobId job_id, parse_id<BackupJobId>(args.job));
  const auto job_entry = state.jobs.find(job_id);
  if (job_entry == state.jobs.end()) return norvo::fail("unknown job " + job_id.to_string());
  const BackupJob job = job_entry->second;
  const auto target_entry = state.targets.find(job.target_id);
  if (target_entry == state.targets.end()) {
    return norvo::fail("unknown target " + job.target_id.to_string());
  }
  const BackupTarget target = target_entry->second;

  NORVO_ASSIGN_OR_RETURN(const norvocore::SigningKey signing_key, state.signing_key());
  if (!state.master_key_hex) return norvo::fail(not_initialised_error());
  NORVO_ASSIGN_OR_RETURN(const norvo::SecretArray<32> master_key,
                         decode_hex32(state.master_key_hex->expose()));
  NORVO_ASSIGN_OR_RETURN(const norvocore::KeyId master_key_id, state.require_master_key_id());

  std::optional<norvocore::BackupId> predecessor;
  if (args.predecessor) {
    NORVO_ASSIGN_OR_RETURN(predecessor, parse_id<norvocore::BackupId>(*args.predecessor));
    if (!state.manifests.contains(*predecessor)) {
      return norvo::fail("unknown predecessor manifest " + predecessor->to_string());
    }
  }

  // Every file is read whole before the engine runs, into wiping memory with room for the
  // authentication tag, and handed over: each is sealed in place, so no second copy of its size
  // is made. Files are read, never mapped: one cut short meanwhile cannot end the process. The
  // labels are the paths as typed.
  NORVO_ASSIGN_OR_RETURN(std::vector<OwnedInputFile> files, read_inputs(args.files));

  norvocore::ProductId product = product_id();
  const norvocore::Timestamp now = norvocore::Timestamp::now();
  auto outcome = run_backup(BackupRequest{.job = job,
                                          .target = target,
                                          .files = {},
                                          .signing_key = signing_key,
                                          .master_key = master_key.expose(),
                                          .master_key_id = master_key_id,
                                          .product_id = std::move(product),
                                          .predecessor = predecessor,
                                          .now = now},
                            std::move(files));
  if (!outcome) return norvo::fail(engine_error_to_string(std::move(outcome).error()));

  const norvocore::BackupId manifest_id = outcome->snapshot.manifest_id;
  ctx.out << "run " << outcome->run.id << " succeeded\n";
  ctx.out << "  manifest:       " << manifest_id << '\n';
  ctx.out << "  objects:        " << outcome->objects.size() << '\n';
  ctx.out << "  bytes written:  " << outcome->run.bytes_written << '\n';
  ctx.out << "  retention:      " << norvo::display_name(outcome->snapshot.retention_class) << '\n';
  if (predecessor) ctx.out << "  predecessor:    " << *predecessor << '\n';
  NORVO_TRY(print_audit_line(ctx.out, job, norvocore::AuditResult::Success));

  const BackupRunId run_id = outcome->run.id;
  state.runs.insert_or_assign(run_id, std::move(outcome->run));
  state.manifests.insert_or_assign(manifest_id, std::move(outcome->manifest));
  state.snapshots.insert_or_assign(manifest_id, std::move(outcome->snapshot));

  // A failure from here on follows the success line: a second audit line records that the run
  // did not complete after all.
  auto finished =
      store_objects(ctx.out, state, target, std::move(outcome->objects), ctx.state_path);
  if (finished) finished = session.save();
  if (!finished) {
    NORVO_TRY(print_audit_line(ctx.out, job, norvocore::AuditResult::Failure));
    return norvo::fail(std::move(finished).error());
  }
  return Exit{0};
}

}  // namespace norvobackup::cli
