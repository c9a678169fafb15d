// Help pages, usage lines, the version line and usage-error reports, all drawn from the grammar.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "norvobackup/cli/cli.hpp"
#include "norvobackup/cli/grammar.hpp"
#include "norvobackup/cli/parse.hpp"

namespace norvobackup::cli::internal {

// The commands from the root down to one command, root first.
using CommandPath = std::vector<const CommandSpec*>;

inline constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

// The words that name a command: "zirirariduvudu target create".
std::string command_words(const CommandPath& path);

// An option as usage and messages show it: "--name <NAME>", or "--flag".
std::string option_display(const OptionSpec& option);

// The usage of a command, without the leading "Usage: ".
std::string usage_line(const CommandPath& path);

// The usage of the `help` subcommand of the last command of `parent`.
std::string help_command_usage(const CommandPath& parent);

// The help page of a command. The environment tells whether the passphrase variable is set; its
// value is never shown.
std::string render_help(const CommandPath& path, HelpForm form, const Environment& env);

// The help page of the `help` subcommand of the last command of `parent`.
std::string render_help_command_help(const CommandPath& parent);

std::string render_version();

// A usage-error report: "error: " and the message, each hint, the usage line, and where to look.
std::string render_usage_error(std::string_view message, const std::vector<std::string>& hints,
                               std::string_view usage);

}  // namespace norvobackup::cli::internal
