// One handler per leaf command, each named `handle` and told apart by its argument record; the
// dispatcher is their only caller and each is defined in the file of its command group. Besides
// its context and arguments a handler takes exactly what its grammar row's state need loads:
//
//   None         handle(ctx, args)                        the state file is never touched
//   Create       handle(ctx, args, NewStateSession&)      nothing existed at the path
//   Read         handle(ctx, args, const State&)          loaded without the lock
//   ReadOrEmpty  handle(ctx, args, const State&)          a missing file is an empty state
//   ReadWrite    handle(ctx, args, StateSession&)         loaded under the lock; may save
//
// A handler whose parameters do not fit its row does not compile.
#pragma once

#include "commands/command.hpp"
#include "norvo/base/result.hpp"
#include "norvobackup/cli/cli.hpp"
#include "state/session.hpp"
#include "state/state.hpp"

namespace norvobackup::cli {

CommandResult handle(CommandContext& ctx, const InitArgs& args, NewStateSession& session);
CommandResult handle(CommandContext& ctx, const TargetCreateArgs& args, StateSession& session);
CommandResult handle(CommandContext& ctx, const TargetTestArgs& args, StateSession& session);
CommandResult handle(CommandContext& ctx, const TargetDisableArgs& args, StateSession& session);
CommandResult handle(CommandContext& ctx, const JobCreateArgs& args, StateSession& session);
CommandResult handle(CommandContext& ctx, const JobDisableArgs& args, StateSession& session);
CommandResult handle(CommandContext& ctx, const JobEnableArgs& args, StateSession& session);
CommandResult handle(CommandContext& ctx, const RunArgs& args, StateSession& session);
CommandResult handle(CommandContext& ctx, const VerifyArgs& args, const State& state);
CommandResult handle(CommandContext& ctx, const RestoreArgs& args, const State& state);
CommandResult handle(CommandContext& ctx, const RetentionApplyArgs& args, StateSession& session);
CommandResult handle(CommandContext& ctx, const ReleaseHoldArgs& args, StateSession& session);
CommandResult handle(CommandContext& ctx, const RulesetKeygenArgs& args);
CommandResult handle(CommandContext& ctx, const RulesetSignArgs& args);
CommandResult handle(CommandContext& ctx, const TrustAddArgs& args);
CommandResult handle(CommandContext& ctx, const TrustListArgs& args);
CommandResult handle(CommandContext& ctx, const TamperArgs& args, StateSession& session);
CommandResult handle(CommandContext& ctx, const DoctorArgs& args, const State& state);

// A check of a command's own arguments that comes before its state is loaded, so that it fails
// first even where there is no state file: `retention release-hold` without `--confirm`.
norvo::Result<void, std::string> check_arguments(const ReleaseHoldArgs& args);

}  // namespace norvobackup::cli
