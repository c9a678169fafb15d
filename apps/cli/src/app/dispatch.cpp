#include "app/dispatch.hpp"

#include <variant>

#include "app/handlers.hpp"
#include "common/overloaded.hpp"

namespace norvobackup::cli {
namespace {

// One arm per command and subcommand, and no catch-all: a command without a handler does not
// compile.
CommandResult dispatch(CommandContext& ctx, const Commands& command) {
  using internal::Overloaded;
  return std::visit(
      Overloaded{
          [&](const Commands::Init&) { return handle_init(ctx); },
          [&](const Commands::Target& target) {
            return std::visit(
                Overloaded{
                    [&](const TargetCommands::Create& c) {
                      return handle_target_create(ctx, c.args);
                    },
                    [&](const TargetCommands::Test& c) { return handle_target_test(ctx, c.args); },
                    [&](const TargetCommands::Disable& c) {
                      return handle_target_disable(ctx, c.args);
                    },
                },
                target.command.command);
          },
          [&](const Commands::Job& job) {
            return std::visit(
                Overloaded{
                    [&](const JobCommands::Create& c) { return handle_job_create(ctx, c.args); },
                    [&](const JobCommands::Disable& c) { return handle_job_disable(ctx, c.args); },
                    [&](const JobCommands::Enable& c) { return handle_job_enable(ctx, c.args); },
                },
                job.command.command);
          },
          [&](const Commands::Run& run) { return handle_run(ctx, run.args); },
          [&](const Commands::Verify& verify) { return handle_verify(ctx, verify.args); },
          [&](const Commands::Restore& restore) { return handle_restore(ctx, restore.args); },
          [&](const Commands::Retention& retention) {
            return std::visit(Overloaded{
                                  [&](const RetentionCommands::Apply& c) {
                                    return handle_retention_apply(ctx, c.args);
                                  },
                                  [&](const RetentionCommands::ReleaseHold& c) {
                                    return handle_retention_release_hold(ctx, c.args);
                                  },
                              },
                              retention.command.command);
          },
          [&](const Commands::Ruleset& ruleset) {
            return std::visit(Overloaded{
                                  [&](const RulesetCommands::Keygen& c) {
                                    return handle_ruleset_keygen(ctx, c.args);
                                  },
                                  [&](const RulesetCommands::Sign& c) {
                                    return handle_ruleset_sign(ctx, c.args);
                                  },
                              },
                              ruleset.command.command);
          },
          [&](const Commands::Trust& trust) {
            return std::visit(
                Overloaded{
                    [&](const TrustCommands::Add& c) { return handle_trust_add(ctx, c.args); },
                    [&](const TrustCommands::List& c) { return handle_trust_list(ctx, c.args); },
                },
                trust.command.command);
          },
          [&](const Commands::DebugTamperObject& tamper) {
            return handle_debug_tamper_object(ctx, tamper.args);
          },
          [&](const Commands::Doctor&) { return handle_doctor(ctx); },
      },
      command.command);
}

}  // namespace

CommandResult run_command(const Cli& cli, std::ostream& out) {
  CommandContext ctx{.out = out, .state_path = cli.state};
  return dispatch(ctx, cli.command);
}

}  // namespace norvobackup::cli
