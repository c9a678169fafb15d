// `run`: one backup run of one job. Every input file is read whole, the engine seals them into
// objects and a signed manifest, the summary and the run's audit line are printed, the objects
// go to the target directory (or into the state for the other kinds of target) and the state is
// saved last.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/handlers.hpp"
#include "common/errors.hpp"
#include "common/hex.hpp"
#include "norvo/base/parallel.hpp"
#include "norvo/base/scope_guard.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/memory_limit.hpp"
#include "norvo/os/system_error.hpp"
#include "norvobackup/engine/audit.hpp"
#include "norvobackup/engine/backup.hpp"
#include "norvobackup/storage/local_filesystem.hpp"

namespace norvobackup::cli {
namespace {

// The run's audit line with `result`: the engine builds the event, at the time read here.
std::string audit_line(const BackupJob& job, norvocore::AuditResult result) {
  const norvocore::AuditEvent event = audit::run_completed(
      product_id(), job.tenant_id, job.workspace_id, job.id, result, norvocore::Timestamp::now());
  return "  audit: " + event.to_compact_json() + '\n';
}

// Puts the run's objects where its target keeps them: object files in a local-filesystem
// target's directory (the "stored:" line printed after the last one, made before the first), or
// the state's `objects`.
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
  const std::string stored_line = "  stored:         " + std::to_string(objects.size()) +
                                  " object(s) durably on disk at " + *target.local_path +
                                  " (not in " + display_path(state_path) + ")\n";
  // Stored as putting them one after another and stopping at the first failure would leave
  // them; each ciphertext is released once its object is on disk.
  if (auto put = adapter->put_all(objects); !put) {
    return norvo::fail(storage_error_to_string(std::move(put).error()));
  }
  out << stored_line;
  return {};
}

// Reads every input file whole, into wiping memory with room for the authentication tag, each
// labelled with its path as typed; the first file in order that cannot be read is the error.
// The files together hold no more than the process may (norvo::os::process_memory_cap, learnt
// now that the state is loaded): a file that does not fit beside the ones before it is refused
// with "cannot hold {size} bytes in memory" before it is read, a stream with "cannot hold more
// than {bytes} bytes in memory". Regular files are read on a few threads. A FIFO, device or
// socket among them could block or never end, and files that by their sizes do not all fit must
// be refused at the first that does not, whatever the threads' timing: then all are read one
// after another, so that an unreadable file listed before it is still reported at once. Files
// are read, never mapped: one cut short meanwhile cannot end the process.
norvo::Result<std::vector<OwnedInputFile>, std::string> read_inputs(
    const std::vector<std::filesystem::path>& paths) {
  const std::size_t count = paths.size();
  std::size_t threads = norvo::parallel_threads(count);
  norvo::os::MemoryBudget budget(norvo::os::process_memory_cap());
  constexpr std::uint64_t kTag = norvocore::EncryptedEnvelope::kTagBytes;
  std::uint64_t left = budget.left();  // after the regular files, by their sizes now
  for (const std::filesystem::path& path : paths) {
    std::error_code error;
    const auto type = std::filesystem::status(path, error).type();
    if (type == std::filesystem::file_type::regular) {
      const std::uint64_t size = std::filesystem::file_size(path, error);
      if (error) continue;  // the read reports it
      if (size > left || kTag > left - size) threads = 1;
      left -= std::min(left, size + kTag);
    } else if (type != std::filesystem::file_type::directory &&
               type != std::filesystem::file_type::not_found) {
      threads = 1;
    }
  }
  auto contents = norvo::collect_in_parallel(count, threads, [&](std::size_t i) {
    return norvo::os::read_file_secret(paths[i], kTag, budget);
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

// What a run is made of once its checks have passed: copies of its job and target (the
// state's maps change while the run is recorded), the keys and the predecessor.
struct RunPlan {
  BackupJob job;
  BackupTarget target;
  norvocore::SigningKey signing_key;
  norvo::SecretArray<32> master_key;
  norvocore::KeyId master_key_id;
  std::optional<norvocore::BackupId> predecessor;
};

// The checks of a run against the state, in order, before any file is read: `--job` and its
// job, the job's target, the manifest-signing key, the master key and its id, then
// `--predecessor` when given.
norvo::Result<RunPlan, std::string> check_run(const State& state, const RunArgs& args) {
  NORVO_ASSIGN_OR_RETURN(const BackupJobId job_id, parse_id<BackupJobId>(args.job));
  NORVO_ASSIGN_OR_RETURN(const BackupJob* job, find_record(state.jobs, job_id, "job"));
  NORVO_ASSIGN_OR_RETURN(const BackupTarget* target,
                         find_record(state.targets, job->target_id, "target"));
  NORVO_ASSIGN_OR_RETURN(norvocore::SigningKey signing_key, state.signing_key());
  if (!state.master_key_hex) return norvo::fail(not_initialised_error());
  NORVO_ASSIGN_OR_RETURN(const norvo::SecretArray<32> master_key,
                         decode_hex32(*state.master_key_hex));
  NORVO_ASSIGN_OR_RETURN(const norvocore::KeyId master_key_id, state.require_master_key_id());
  std::optional<norvocore::BackupId> predecessor;
  if (args.predecessor) {
    NORVO_ASSIGN_OR_RETURN(predecessor, parse_id<norvocore::BackupId>(*args.predecessor));
    NORVO_TRY(find_record(state.manifests, *predecessor, "predecessor manifest"));
  }
  return RunPlan{*job, *target, std::move(signing_key), master_key, master_key_id, predecessor};
}

// The engine seals every file under a fresh content key and signs the manifest, all at one
// instant. The files are handed over: each is sealed in place, so no second copy of its size is
// made.
norvo::Result<BackupRunOutcome, std::string> seal(const RunPlan& plan,
                                                  std::vector<OwnedInputFile> files) {
  auto outcome = run_backup(BackupRequest{.job = plan.job,
                                          .target = plan.target,
                                          .files = {},
                                          .signing_key = plan.signing_key,
                                          .master_key = plan.master_key.expose(),
                                          .master_key_id = plan.master_key_id,
                                          .product_id = product_id(),
                                          .predecessor = plan.predecessor,
                                          .now = norvocore::Timestamp::now()},
                            std::move(files));
  if (!outcome) return norvo::fail(engine_error_to_string(std::move(outcome).error()));
  return std::move(outcome).value();
}

// The summary of a sealed run and its audit line (`success_line`), before anything is stored:
// the line reports the run as completed.
norvo::Result<void, std::string> report(std::ostream& out, const RunPlan& plan,
                                        const BackupRunOutcome& outcome,
                                        const std::string& success_line) {
  out << "run " << outcome.run.id << " succeeded\n";
  out << "  manifest:       " << outcome.snapshot.manifest_id << '\n';
  out << "  objects:        " << outcome.objects.size() << '\n';
  out << "  bytes written:  " << outcome.run.bytes_written << '\n';
  out << "  retention:      " << norvo::display_name(outcome.snapshot.retention_class) << '\n';
  if (plan.predecessor) out << "  predecessor:    " << *plan.predecessor << '\n';
  out << success_line;
  return {};
}

// Records the run, its manifest and its snapshot, puts the objects where the target keeps them
// and saves the state last, once the "stored:" line has arrived.
norvo::Result<void, std::string> store_and_save(CommandContext& ctx, StateSession& session,
                                                const RunPlan& plan, BackupRunOutcome outcome) {
  State& state = session.state();
  const norvocore::BackupId manifest_id = outcome.snapshot.manifest_id;
  const BackupRunId run_id = outcome.run.id;
  state.runs.insert_or_assign(run_id, std::move(outcome.run));
  state.manifests.insert_or_assign(manifest_id, std::move(outcome.manifest));
  state.snapshots.insert_or_assign(manifest_id, std::move(outcome.snapshot));

  NORVO_TRY(store_objects(ctx.out, state, plan.target, std::move(outcome.objects), ctx.state_path));
  NORVO_TRY(flush_report(ctx));
  return session.save();
}

}  // namespace

CommandResult handle(CommandContext& ctx, const RunArgs& args, StateSession& session) {
  NORVO_ASSIGN_OR_RETURN(const RunPlan plan, check_run(session.state(), args));
  NORVO_ASSIGN_OR_RETURN(std::vector<OwnedInputFile> files, read_inputs(args.files));
  NORVO_ASSIGN_OR_RETURN(BackupRunOutcome outcome, seal(plan, std::move(files)));
  // Every failure after the success audit line is followed by a second audit line, whose result
  // is failure, before the error: memory running out included, wherever it runs out. So that line
  // is made before the success line is shown (after it is made, so that its time is not the
  // earlier), and printing it needs no memory (standard output keeps a buffer of its own); the
  // guard prints it on every way out but success, a std::bad_alloc on its way to the program's
  // entry among them.
  const std::string success_line = audit_line(plan.job, norvocore::AuditResult::Success);
  const std::string failure_line = audit_line(plan.job, norvocore::AuditResult::Failure);
  NORVO_TRY(report(ctx.out, plan, outcome, success_line));
  norvo::ScopeGuard report_failure([&ctx, &failure_line] { ctx.out << failure_line; });
  // Nothing is stored behind a report that did not arrive.
  NORVO_TRY(flush_report(ctx));
  NORVO_TRY(store_and_save(ctx, session, plan, std::move(outcome)));
  report_failure.dismiss();
  return Exit{0};
}

}  // namespace norvobackup::cli
