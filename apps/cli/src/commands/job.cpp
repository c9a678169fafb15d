// `job create`, `job enable` and `job disable`.
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "commands/handlers.hpp"
#include "common/errors.hpp"

namespace norvobackup::cli {
namespace {

// Switches a job on or off; each disabling stamps the time anew, each enabling removes it.
CommandResult set_job_enabled(CommandContext& ctx, StateSession& session, std::string_view job_text,
                              bool enabled) {
  State& state = session.state();
  // The id is parsed before any lookup, so malformed text fails without touching the jobs.
  NORVO_ASSIGN_OR_RETURN(const BackupJobId id, parse_id<BackupJobId>(job_text));
  // An unknown job ends the command here, before anything is changed or saved.
  NORVO_ASSIGN_OR_RETURN(BackupJob * found, find_record(state.jobs, id, "job"));
  BackupJob& job = *found;
  job.enabled = enabled;
  if (enabled) {
    job.disabled_at.reset();
  } else {
    job.disabled_at = norvocore::Timestamp::now();
  }
  ctx.out << "job " << id << " enabled = " << (enabled ? "true" : "false") << '\n';
  NORVO_TRY(session.save());
  return Exit{0};
}

}  // namespace

CommandResult handle(CommandContext& ctx, const JobCreateArgs& args, StateSession& session) {
  State& state = session.state();
  // The new job takes the state's tenant and workspace ids as a pair, first and second.
  NORVO_ASSIGN_OR_RETURN(const auto ids, state.tenant_and_workspace());
  NORVO_ASSIGN_OR_RETURN(const BackupTargetId target_id, parse_id<BackupTargetId>(args.target));
  // Only the target's presence matters: the found record is discarded, and a missing target fails
  // before the name is checked.
  NORVO_TRY(find_record(state.targets, target_id, "target"));
  // The name must convert to a Slug; otherwise the core error becomes the command's message.
  auto name = norvocore::Slug::from(args.name);
  if (!name) return norvo::fail(core_error_to_string(std::move(name).error()));

  BackupJob job =
      BackupJob::create(ids.first, ids.second, std::move(*name), target_id, args.backup_type,
                        args.retention_class, norvocore::Timestamp::now());
  ctx.out << "created job " << job.id << '\n';
  ctx.out << "  target:          " << target_id << '\n';
  ctx.out << "  backup type:     " << norvo::display_name(job.backup_type) << '\n';
  ctx.out << "  retention class: " << norvo::display_name(job.retention_class) << '\n';

  // The id is copied first because the job is moved into the map on the next line.
  const BackupJobId id = job.id;
  // insert_or_assign replaces any job already stored under the same id rather than failing.
  state.jobs.insert_or_assign(id, std::move(job));
  NORVO_TRY(session.save());
  return Exit{0};
}

// Both toggles share set_job_enabled; only the flag passed differs.
CommandResult handle(CommandContext& ctx, const JobDisableArgs& args, StateSession& session) {
  return set_job_enabled(ctx, session, args.job, false);
}

CommandResult handle(CommandContext& ctx, const JobEnableArgs& args, StateSession& session) {
  return set_job_enabled(ctx, session, args.job, true);
}

}  // namespace norvobackup::cli
