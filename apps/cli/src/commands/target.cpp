// `target create`, `target test` and `target disable`.
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>

#include "commands/handlers.hpp"
#include "common/errors.hpp"
#include "norvobackup/storage/local_filesystem.hpp"

namespace norvobackup::cli {
namespace {

// The outcome of one connectivity test: `healthy` decides whether the target is marked Healthy and
// the command succeeds, and `detail` ends the report line or the failure message.
struct TestOutcome {
  bool healthy = false;
  std::string detail;
};

// Tests a local-filesystem target for real: opens its directory (creating it when missing) and
// writes, reads back and removes a probe file there.
TestOutcome test_local_target(const BackupTarget& target) {
  // A path-less target is not an error of the command here: it comes back as an unhealthy outcome,
  // which the caller records before failing.
  if (!target.local_path) return {false, no_target_path_error()};
  const std::string& path = *target.local_path;
  auto adapter = LocalFilesystemAdapter::create(std::filesystem::path(path));
  // Each failure's detail starts with the directory, so the message names which path could not be
  // opened or probed.
  if (!adapter) return {false, path + ": " + storage_error_to_string(std::move(adapter).error())};
  auto probe = adapter->test_target();
  if (!probe) return {false, path + ": " + storage_error_to_string(std::move(probe).error())};
  return {true, "wrote a probe object to " + path + ", read it back byte-identical, removed it"};
}

}  // namespace

// Every check that can refuse (tenant and workspace, master key, missing --path, a name that is
// not a slug) runs before the target is built. The report lines are written before the save, so a
// failed save follows a printed report.
CommandResult handle(CommandContext& ctx, const TargetCreateArgs& args, StateSession& session) {
  State& state = session.state();
  NORVO_ASSIGN_OR_RETURN(const auto ids, state.tenant_and_workspace());
  NORVO_ASSIGN_OR_RETURN(const norvocore::KeyId master_key_id, state.require_master_key_id());
  if (args.target_type == TargetType::LocalFilesystem && !args.path) {
    return norvo::fail(std::string("a local-filesystem target requires --path <directory>"));
  }
  auto name = norvocore::Slug::from(args.name);
  if (!name) return norvo::fail(core_error_to_string(std::move(name).error()));

  BackupTarget target =
      BackupTarget::create(ids.first, ids.second, std::move(*name), args.target_type,
                           SecretRef::create(), master_key_id, norvocore::Timestamp::now());
  // A --path given with a type other than local-filesystem is still kept on the target.
  if (args.path) target.local_path = display_path(*args.path);

  ctx.out << "created target " << target.id << '\n';
  ctx.out << "  type:   " << norvo::display_name(target.target_type) << '\n';
  ctx.out << "  status: " << norvo::display_name(target.status) << '\n';
  ctx.out << "  health: " << norvo::display_name(target.health) << '\n';
  if (target.local_path) ctx.out << "  path:   " << *target.local_path << '\n';

  // The id is copied out first because the target is moved into the map on the next line and must
  // not be read after that.
  const BackupTargetId id = target.id;
  state.targets.insert_or_assign(id, std::move(target));
  NORVO_TRY(session.save());
  return Exit{0};
}

CommandResult handle(CommandContext& ctx, const TargetTestArgs& args, StateSession& session) {
  State& state = session.state();
  NORVO_ASSIGN_OR_RETURN(const BackupTargetId id, parse_id<BackupTargetId>(args.target));
  NORVO_ASSIGN_OR_RETURN(BackupTarget * found, find_record(state.targets, id, "target"));
  BackupTarget& target = *found;

  TestOutcome outcome;
  // Each TargetType is named with no default, so an added type goes untested here until a case is
  // written for it.
  switch (target.target_type) {
    case TargetType::TestFixture:
      outcome = {true, "deterministic in-memory fixture — nothing external to reach"};
      break;
    case TargetType::LocalFilesystem:
      outcome = test_local_target(target);
      break;
    // These fail before health is touched or the state saved, so the recorded health stays as it
    // was.
    case TargetType::NorvoCloud:
    case TargetType::S3Compatible:
      return norvo::fail(std::string(norvo::display_name(target.target_type)) +
                         " connectivity testing is not implemented in this build (no real "
                         "storage-adapter client — see STATUS.md); only test-fixture and "
                         "local-filesystem targets can be tested honestly here");
  }

  if (outcome.healthy) {
    target.health = TargetHealth::Healthy;
    ctx.out << "target " << id << " tested: " << norvo::display_name(TargetHealth::Healthy) << " ("
            << outcome.detail << ")\n";
    NORVO_TRY(session.save());
    return Exit{0};
  }
  // An unhealthy result is recorded before the command fails with it.
  target.health = TargetHealth::Unhealthy;
  // If the save itself fails, its error is returned in place of the test's Unhealthy message.
  NORVO_TRY(session.save());
  return norvo::fail("target " + id.to_string() +
                     " tested: " + std::string(norvo::display_name(TargetHealth::Unhealthy)) +
                     " — " + outcome.detail);
}

// Disabling an already disabled target succeeds again and overwrites `disabled_at` with the new
// time.
CommandResult handle(CommandContext& ctx, const TargetDisableArgs& args, StateSession& session) {
  State& state = session.state();
  NORVO_ASSIGN_OR_RETURN(const BackupTargetId id, parse_id<BackupTargetId>(args.target));
  NORVO_ASSIGN_OR_RETURN(BackupTarget * target, find_record(state.targets, id, "target"));
  target->status = TargetStatus::Disabled;
  target->disabled_at = norvocore::Timestamp::now();
  ctx.out << "target " << id << " disabled\n";
  NORVO_TRY(session.save());
  return Exit{0};
}

}  // namespace norvobackup::cli
