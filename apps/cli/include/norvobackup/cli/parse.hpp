// Parsing of one command line by the grammar of grammar.hpp. A pure function of the argument
// list and the environment record: it reads no file and writes nothing, so every outcome, help
// and error texts included, is tested without a process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvobackup/cli/cli.hpp"

namespace norvobackup::cli {

// `-h` asks for the summary help and `--help` (and the `help` subcommand) for the full one; they
// differ only where an option has a separate long help text.
enum class HelpForm : std::uint8_t { Summary, Full };

// A help page, printed on standard output with status 0.
struct HelpRequest {
  std::vector<std::string>
      command;  // the command's words below the root, e.g. {"target", "create"}
  HelpForm form;
  std::string text;
};

// The version line, printed on standard output with status 0.
struct VersionRequest {
  std::string text;
};

enum class UsageErrorKind : std::uint8_t {
  BareCommand,        // the root or a group command given nothing at all: its help
  UnknownArgument,    // an option this command does not define, or a stray word
  UnknownSubcommand,  // a command or subcommand name that does not exist
  MissingValue,       // an option without its value
  UnexpectedValue,    // a value given to a flag
  RepeatedOption,     // an option given twice
  InvalidValue,       // a value its kind refuses
  MissingRequired,    // required options left out
  MissingSubcommand,  // a group command (or the root) without its subcommand
};

// A refusal of the command line, printed on standard error with status 2. `text` is the whole
// report: the message, any hint, and the command's usage (for BareCommand, the command's help).
struct UsageError {
  UsageErrorKind kind;
  std::string text;
};

using ParseOutcome = std::variant<Cli, HelpRequest, VersionRequest, UsageError>;

// Where a secret value typed on the command line lies in the argument list: `size` bytes from
// byte `offset` of argument `index`. That is the whole word after `--master-key` or
// `--passphrase`, or what follows the equals sign in `--master-key=VALUE`.
struct SecretArgument {
  std::size_t index;
  std::size_t offset;
  std::size_t size;
  friend bool operator==(const SecretArgument&, const SecretArgument&) = default;
};

// Parses `args` (args[0] is the program's own path and is skipped). The values are taken from
// the words themselves, so a secret is first copied into its wiping buffer in the result. When
// `secrets` is given, it receives where each secret value taken from `args` lies, so that the
// caller can overwrite it there.
ParseOutcome parse(std::span<const std::string_view> args, const Environment& env,
                   std::vector<SecretArgument>* secrets = nullptr);

// As above, over strings (for tests).
ParseOutcome parse(std::span<const std::string> args, const Environment& env);

}  // namespace norvobackup::cli
