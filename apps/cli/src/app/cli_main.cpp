/*
 * Turns a parsed command line into output and an exit status: help and version text go to `out`
 * with 0, usage errors to `err` with 2, and a parsed command runs through run_command. A failed
 * command adds one "error: " line to `err` after whatever it printed, and exits with 1. The
 * environment is read from the process once, or passed in by a caller such as a test.
 */
#include <cstdlib>
#include <ostream>
#include <variant>

#include "app/dispatch.hpp"
#include "common/overloaded.hpp"
#include "norvobackup/cli/cli.hpp"
#include "norvobackup/cli/parse.hpp"

namespace norvobackup::cli {
Environment Environment::from_process() {
  Environment env;
  // The static_assert keeps this literal equal to kRulesetPassphraseVar, so the two spellings
  // cannot drift apart.
  static constexpr const char* kVar = "NORVOBACKUP_RULESET_PASSPHRASE";
  static_assert(std::string_view(kVar) == kRulesetPassphraseVar);
  if (const char* value = std::getenv(kVar)) {
    env.ruleset_passphrase.emplace(std::string_view(value));
  }
  return env;
}

int cli_main(std::span<const std::string> args, const Environment& env, std::ostream& out,
             std::ostream& err) {
  ParseOutcome outcome = parse(args, env);
  return std::visit(internal::Overloaded{
                        [&](const HelpRequest& help) {
                          out << help.text << std::flush;
                          return 0;
                        },
                        [&](const VersionRequest& version) {
                          out << version.text << std::flush;
                          return 0;
                        },
                        [&](const UsageError& usage) {
                          err << usage.text << std::flush;
                          return 2;
                        },
                        [&](const Cli& cli) {
                          auto result = run_command(cli, out, err);
                          // `out` is flushed before any error line, so the command's own output
                          // appears ahead of the error.
                          out << std::flush;
                          if (result) return result->status;
                          err << "error: " << result.error() << '\n' << std::flush;
                          return 1;
                        },
                    },
                    outcome);
}

int cli_main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  return cli_main(args, Environment::from_process(), out, err);
}

}  // namespace norvobackup::cli
