// One handler per command or subcommand. The dispatcher is their only caller; each is defined in
// the commands/ file of its command group.
#pragma once

#include "app/command.hpp"
#include "norvobackup/cli/cli.hpp"

namespace norvobackup::cli {

// Each handler returns a CommandResult: a value whose status cli_main returns, or an error it
// prints after "error: " with status 1. This one takes the context alone, with no argument record.
CommandResult handle_init(CommandContext& ctx);
CommandResult handle_target_create(CommandContext& ctx, const TargetCreateArgs& args);
// Target test and target disable share the one record TargetIdArgs, as job disable and job enable
// share JobIdArgs, so both of each pair read the same options.
CommandResult handle_target_test(CommandContext& ctx, const TargetIdArgs& args);
CommandResult handle_target_disable(CommandContext& ctx, const TargetIdArgs& args);
CommandResult handle_job_create(CommandContext& ctx, const JobCreateArgs& args);
CommandResult handle_job_disable(CommandContext& ctx, const JobIdArgs& args);
CommandResult handle_job_enable(CommandContext& ctx, const JobIdArgs& args);
CommandResult handle_run(CommandContext& ctx, const RunArgs& args);
CommandResult handle_verify(CommandContext& ctx, const VerifyArgs& args);
CommandResult handle_restore(CommandContext& ctx, const RestoreArgs& args);
CommandResult handle_retention_apply(CommandContext& ctx, const RetentionApplyArgs& args);
CommandResult handle_retention_release_hold(CommandContext& ctx, const ReleaseHoldArgs& args);
CommandResult handle_ruleset_keygen(CommandContext& ctx, const RulesetKeygenArgs& args);
CommandResult handle_ruleset_sign(CommandContext& ctx, const RulesetSignArgs& args);
CommandResult handle_trust_add(CommandContext& ctx, const TrustAddArgs& args);
CommandResult handle_trust_list(CommandContext& ctx, const TrustStorePathArgs& args);
CommandResult handle_debug_tamper_object(CommandContext& ctx, const TamperArgs& args);
// Like handle_init, it takes the context alone, with no argument record.
CommandResult handle_doctor(CommandContext& ctx);

}  // namespace norvobackup::cli
