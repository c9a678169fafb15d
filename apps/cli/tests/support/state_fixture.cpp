/*
 * Builds `State` values through the real engine for tests and benchmarks, and writes them to disk
 * through the program's own state sessions. `make_state` starts from `make_initialised_state`'s
 * fresh ids and keys. It adds one target and one job, then calls `run_backup` once per requested
 * snapshot with the same file set. Each run, manifest and snapshot is recorded under its id, and
 * the stored objects too when the shape asks for them. `save_state` picks between a new-file
 * session and a load-then-save session, depending on whether the path already exists.
 */
#include "support/state_fixture.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/hex.hpp"
#include "norvobackup/engine/backup.hpp"
#include "norvocore/contracts/random.hpp"
#include "state/session.hpp"

namespace norvobackup::cli::testing {
namespace {

// Any error aborts the process, so a fixture that cannot be built crashes the test at once instead
// of yielding a half-filled state; the value is moved out of `r`.
template <class T, class E>
T value_or_abort(norvo::Result<T, E> r) {
  if (!r) std::abort();
  return std::move(r).value();
}

// A path as a source tree has them: a few levels of directories of different lengths, then a
// file name, so that the sealed labels have the sizes of real ones (about 40 to 90 bytes).
std::string fixture_label(std::size_t f) {
  static constexpr const char* kDirs[] = {
      "src",     "include/norvo",        "tests/fixtures", "docs", "third_party/zstd/lib/common",
      "scripts", "apps/cli/src/commands"};
  static constexpr const char* kExts[] = {".cpp", ".hpp", ".md", ".json", ".txt", ".py"};
  // Worked example for f = 10: project-10, kDirs[3] "docs", module-1 (10 / 7 = 1, 1 % 23 = 1), ext
  // kExts[4], giving "/home/user/projects/project-10/docs/module-1/file-10.txt".
  return "/home/user/projects/project-" + std::to_string(f % 17) + "/" + kDirs[f % 7] + "/module-" +
         std::to_string(f / 7 % 23) + "/file-" + std::to_string(f) + kExts[f % 6];
}

}  // namespace

// Every field is fresh on each call; the master key comes from the random source, with
// `kKeyRandomFailure` passed as the failure code.
State make_initialised_state() {
  State state;
  state.tenant_id = norvocore::TenantId::create();
  state.workspace_id = norvocore::WorkspaceId::create();
  const norvocore::SigningKey key = norvocore::SigningKey::generate();
  state.signing_seed_hex = hex_encode_secret(key.seed().expose());
  norvo::SecretArray<32> master;
  norvocore::fill_random_or_exit(master.expose_mut(), norvocore::kKeyRandomFailure);
  state.master_key_hex = hex_encode_secret(master.expose());
  state.master_key_id = norvocore::KeyId::create();
  return state;
}

State make_state(const StateShape& shape) {
  State state = make_initialised_state();
  // With no snapshots the state has no target or job either, so it equals an initialised one.
  if (shape.snapshots == 0) return state;
  const auto now = norvocore::Timestamp::now();
  // `objects_in_state` picks the test-fixture target type; otherwise the target is a local
  // filesystem target, given a path below, and the run's objects are dropped.
  BackupTarget target = BackupTarget::create(
      *state.tenant_id, *state.workspace_id, value_or_abort(norvocore::Slug::from("fixture")),
      shape.objects_in_state ? TargetType::TestFixture : TargetType::LocalFilesystem,
      SecretRef::create(), *state.master_key_id, now);
  if (!shape.objects_in_state) target.local_path = "/var/backups/fixture";
  const BackupJob job = BackupJob::create(
      *state.tenant_id, *state.workspace_id, value_or_abort(norvocore::Slug::from("nightly")),
      target.id, norvocore::BackupType::Full, norvocore::RetentionClass::Operational, now);
  state.targets.emplace(target.id, target);
  state.jobs.emplace(job.id, job);

  const norvocore::SigningKey signing_key = value_or_abort(state.signing_key());
  const norvo::SecretArray<32> master = value_or_abort(decode_hex32(*state.master_key_hex));
  std::vector<std::string> labels;
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::size_t f = 0; f < shape.files_per_run; ++f) {
    labels.push_back(fixture_label(f));
    // Each content is 64 to 314 bytes long, with every byte equal to f modulo 256; f = 300 gives
    // 64 + 300 % 251 = 113 bytes, each of value 44.
    contents.emplace_back(64 + f % 251, static_cast<std::uint8_t>(f));
  }
  std::vector<InputFile> files;
  for (std::size_t f = 0; f < shape.files_per_run; ++f) {
    files.push_back(InputFile{labels[f], contents[f]});
  }
  // Every run uses the same job, target, files and timestamp with no predecessor, so the runs are
  // independent full backups.
  for (std::size_t i = 0; i < shape.snapshots; ++i) {
    BackupRunOutcome outcome = value_or_abort(run_backup(BackupRequest{
        .job = job,
        .target = target,
        .files = files,
        .signing_key = signing_key,
        .master_key = master.expose(),
        .master_key_id = *state.master_key_id,
        .product_id = product_id(),
        .predecessor = std::nullopt,
        .now = now,
    }));
    // The first `deleted` snapshots are marked; a `deleted` at or above `snapshots` marks them
    // all.
    if (i < shape.deleted) outcome.snapshot.deleted_at = now;
    // The manifest id is read before the snapshot is moved, and it keys both the manifests map and
    // the snapshots map.
    const norvocore::BackupId manifest_id = outcome.snapshot.manifest_id;
    state.runs.emplace(outcome.run.id, std::move(outcome.run));
    state.manifests.emplace(manifest_id, std::move(outcome.manifest));
    state.snapshots.emplace(manifest_id, std::move(outcome.snapshot));
    if (shape.objects_in_state) {
      for (StoredObject& object : outcome.objects) {
        const norvocore::ObjectId id = object.object_reference.object_id;
        state.objects.emplace(id, std::move(object));
      }
    }
  }
  return state;
}

// A failing `lstat` (missing path or any other stat error) goes the new-file way; otherwise the
// file is loaded under its session and the loaded state is wholly replaced by `state`. Load
// notices are collected and discarded.
norvo::Result<void, std::string> save_state(const State& state, const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    NORVO_ASSIGN_OR_RETURN(NewStateSession session, NewStateSession::create(path));
    session.state() = state;
    return session.save();
  }
  std::ostringstream notices;
  NORVO_ASSIGN_OR_RETURN(StateSession session, StateSession::load(path, notices));
  session.state() = state;
  return session.save();
}

}  // namespace norvobackup::cli::testing
