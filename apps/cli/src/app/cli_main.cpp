#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <variant>

#include "app/dispatch.hpp"
#include "app/entry.hpp"
#include "commands/command.hpp"
#include "common/overloaded.hpp"
#include "norvobackup/cli/cli.hpp"
#include "norvobackup/cli/parse.hpp"

namespace norvobackup::cli {
namespace {

// Ends a run whose output is complete: with `status` when everything written reached standard
// output, otherwise with status 1. The failure is reported as "failed to write standard output:
// {}", except when the reader of a pipe has gone (EPIPE): a reader that stopped reading, as
// `zirirariduvudu doctor | head -1` does, has what it wanted, so the command ends quietly with
// status 1, as the usual command-line tools end. A command that changes anything has checked its
// report before making the change (flush_report); what is checked here is the output of commands
// that only read, and of help and version.
int finish(int status, std::ostream& out, std::ostream& err) {
  const auto failure = flush_output(out);
  if (!failure) return status;
  if (failure->code() != EPIPE) {
    err << "error: " << failed_to_write_output(*failure) << '\n' << std::flush;
  }
  return 1;
}

}  // namespace

Environment Environment::from_process() {
  Environment env;
  static constexpr const char* kVar = "NORVOBACKUP_RULESET_PASSPHRASE";
  static_assert(std::string_view(kVar) == kRulesetPassphraseVar);
  if (const char* value = std::getenv(kVar)) {
    env.ruleset_passphrase.emplace(std::string_view(value));
  }
  return env;
}

int answer(const ParseOutcome& outcome, std::ostream& out, std::ostream& err) {
  return std::visit(internal::Overloaded{
                        [&](const HelpRequest& help) {
                          out << help.text;
                          return finish(0, out, err);
                        },
                        [&](const VersionRequest& version) {
                          out << version.text;
                          return finish(0, out, err);
                        },
                        [&](const UsageError& usage) {
                          err << usage.text << std::flush;
                          return 2;
                        },
                        [&](const Cli& cli) {
                          auto result = run_command(cli, out, err);
                          if (result) return finish(result->status, out, err);
                          // The lines printed before the failure stay printed, ahead of it.
                          (void)flush_output(out);
                          err << "error: " << result.error() << '\n' << std::flush;
                          return 1;
                        },
                    },
                    outcome);
}

int cli_main(std::span<const std::string> args, const Environment& env, std::ostream& out,
             std::ostream& err) {
  return answer(parse(args, env), out, err);
}

int cli_main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  return cli_main(args, Environment::from_process(), out, err);
}

}  // namespace norvobackup::cli
