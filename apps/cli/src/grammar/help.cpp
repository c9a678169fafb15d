/*
 * Renders help, version and usage-error texts from the grammar's command and option specs.
 * render_help builds rows for the subcommands and the options. It then works out one shared
 * description column from the widest left cell across both sections, and write_rows pads every row
 * to that column and indents the continuation lines of multi-line descriptions. An option row
 * appends bracketed facts about an environment variable, a default or possible values. The
 * environment fact only says whether the variable is set and never shows its value.
 */
#include "grammar/internal/help.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace norvobackup::cli::internal {
namespace {

struct Row {
  std::string left;
  std::string_view text;  // may span several lines
  std::string suffix;     // bracketed facts appended to the last line
};

std::string option_facts(const OptionSpec& option, const Environment& env) {
  std::vector<std::string> facts;
  if (option.presence == Presence::Environment) {
    // Only the ruleset passphrase variable is looked up in `env`; any other environment-backed
    // option is reported as not set.
    const bool set = option.env_var == kRulesetPassphraseVar && env.ruleset_passphrase.has_value();
    facts.push_back(
        fmt::format("[env: {} ({})]", option.env_var, set ? "set; value not shown" : "not set"));
  }
  if (option.presence == Presence::Default) {
    facts.push_back(fmt::format("[default: {}]", option.default_text));
  }
  if (option.kind == ValueKind::Enumeration) {
    facts.push_back(fmt::format("[possible values: {}]", fmt::join(option.possible_values, ", ")));
  }
  // The facts are joined with single spaces; with no facts the result is empty and write_rows
  // appends nothing.
  return fmt::format("{}", fmt::join(facts, " "));
}

Row option_row(const OptionSpec& option, HelpForm form, const Environment& env) {
  std::string_view text = option.help;
  // The full form prefers long_help; the short form, or an empty long_help, falls back to help.
  if (form == HelpForm::Full && !option.long_help.empty()) text = option.long_help;
  return Row{"      " + option_display(option), text, option_facts(option, env)};
}

// Writes one section of two-column rows, the descriptions starting at `column`.
void write_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows,
                std::size_t column) {
  out += heading;
  out += ":\n";
  for (const Row& row : rows) {
    std::string description(row.text);
    if (!row.suffix.empty()) {
      // The suffix follows the last line of a multi-line text after one space, or stands alone
      // when there is no text.
      if (!description.empty()) description += ' ';
      description += row.suffix;
    }
    out += row.left;
    if (description.empty()) {
      out += '\n';
      continue;
    }
    // column is the widest left cell plus 2 across the measured sections, so this padding cannot
    // underflow: a 6-wide "  help" under a column of 22 gets 16 spaces.
    out.append(column - row.left.size(), ' ');
    std::size_t start = 0;
    bool first = true;
    while (true) {
      const std::size_t end = description.find('\n', start);
      const std::string_view line =
          std::string_view(description).substr(start, end == std::string::npos ? end : end - start);
      // Continuation lines are indented to the column, but an empty line is left unindented so it
      // carries no trailing spaces.
      if (!first && !line.empty()) out.append(column, ' ');
      out += line;
      out += '\n';
      first = false;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
}

std::size_t column_for(const std::vector<std::vector<Row>*>& sections) {
  std::size_t widest = 0;
  for (const auto* rows : sections) {
    for (const Row& row : *rows) widest = std::max(widest, row.left.size());
  }
  // Two spaces separate the widest left cell from its description.
  return widest + 2;
}

}  // namespace

std::string command_words(const CommandPath& path) {
  std::string out;
  for (const CommandSpec* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

std::string option_display(const OptionSpec& option) {
  if (option.kind == ValueKind::Flag) return fmt::format("--{}", option.name);
  return fmt::format("--{} <{}>", option.name, option.value_name);
}

std::string usage_line(const CommandPath& path) {
  const CommandSpec& command = *path.back();
  std::string out = command_words(path) + " [OPTIONS]";
  if (command.is_group()) return out + " <COMMAND>";
  for (const OptionSpec& option : command.options) {
    // Only required and repeatable options appear on the usage line; the optional, defaulted and
    // environment-backed ones show only under Options.
    if (option.presence == Presence::Required || option.presence == Presence::Repeatable) {
      out += ' ';
      out += option_display(option);
    }
  }
  return out;
}

std::string help_command_usage(const CommandPath& parent) {
  return command_words(parent) + " help [COMMAND]...";
}

std::string render_help(const CommandPath& path, HelpForm form, const Environment& env) {
  const CommandSpec& command = *path.back();
  std::string out;
  if (!command.about.empty()) {
    out += command.about;
    out += "\n\n";
  }
  out += "Usage: " + usage_line(path) + "\n";

  std::vector<Row> commands;
  for (const CommandSpec& sub : command.subcommands) {
    commands.push_back(Row{"  " + std::string(sub.name), sub.about, {}});
  }
  if (command.is_group()) commands.push_back(Row{"  help", kHelpCommandAbout, {}});

  std::vector<Row> options;
  for (const OptionSpec& option : command.options) options.push_back(option_row(option, form, env));
  // The state option is listed only below the root, and --version only at the root itself.
  if (path.size() > 1) options.push_back(option_row(state_option(), form, env));
  options.push_back(Row{"  -h, --help", "Print help", {}});
  if (path.size() == 1) options.push_back(Row{"  -V, --version", "Print version", {}});

  const std::size_t column = column_for({&commands, &options});
  // A leaf with no subcommands gets no Commands section; a group always has at least the help row.
  if (!commands.empty()) {
    out += '\n';
    write_rows(out, "Commands", commands, column);
  }
  out += '\n';
  write_rows(out, "Options", options, column);
  return out;
}

std::string render_help_command_help(const CommandPath& parent) {
  const Environment no_env;
  std::vector<Row> arguments{Row{"  [COMMAND]...", "Print help for the subcommand(s)", {}}};
  std::vector<Row> options{option_row(state_option(), HelpForm::Full, no_env),
                           Row{"  -h, --help", "Print help", {}}};
  const std::size_t column = column_for({&arguments, &options});
  std::string out =
      fmt::format("{}\n\nUsage: {}\n\n", kHelpCommandAbout, help_command_usage(parent));
  write_rows(out, "Arguments", arguments, column);
  out += '\n';
  write_rows(out, "Options", options, column);
  return out;
}

std::string render_version() { return fmt::format("{} {}\n", kProgramName, kVersion); }

std::string render_usage_error(std::string_view message, const std::vector<std::string>& hints,
                               std::string_view usage) {
  std::string out = fmt::format("error: {}\n", message);
  if (!hints.empty()) {
    out += '\n';
    for (const std::string& hint : hints) out += fmt::format("  tip: {}\n", hint);
  }
  // Every usage error ends with the usage line and a pointer to --help, after any tips.
  out += fmt::format("\nUsage: {}\n\nFor more information, try '--help'.\n", usage);
  return out;
}

}  // namespace norvobackup::cli::internal
