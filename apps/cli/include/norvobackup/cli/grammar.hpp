// The command-line grammar as data: every command and subcommand in help order, each with its
// about text, its options and the state it needs; every option with its value name, value kind,
// presence rule and help texts. Parsing, help pages and usage errors are all derived from this one
// tree, so a change here changes all three together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "norvobackup/cli/cli.hpp"

namespace norvobackup::cli {

// What an option's value is turned into.
enum class ValueKind : std::uint8_t {
  Text,         // any UTF-8 text, the empty text included
  Path,         // any non-empty bytes; need not name an existing file
  Enumeration,  // one of the option's possible values, matched exactly
  Integer,      // a decimal signed 64-bit integer, optional leading '+' or '-'
  Flag,         // no value: present or absent
};

// When an option may, must or need not be given.
enum class Presence : std::uint8_t {
  Required,     // must be given once
  Optional,     // at most once; absent means none (a flag: false)
  Default,      // at most once; absent means its default text, parsed as if typed
  Environment,  // at most once; absent means the environment variable's value, else required
  Repeatable,   // one or more times; the values in command-line order
};

// How much of the control-plane state a command needs loaded before its handler runs. The
// dispatcher reads it from the command's row, loads that and nothing else, and hands it to the
// handler; a handler never opens the state file itself.
enum class StateNeed : std::uint8_t {
  None,         // never touches the state file
  Create,       // writes a new state file, refusing an existing one
  Read,         // reads it; fails when there is none
  ReadOrEmpty,  // reads it; a missing file is an empty, uninitialised state
  ReadWrite,    // reads it and may write it back
};

namespace internal {
template <class Args, std::size_t... I>
consteval std::size_t index_in_command(std::index_sequence<I...>) {
  constexpr bool same[] = {std::is_same_v<Args, std::variant_alternative_t<I, Command>>...};
  for (std::size_t i = 0; i < sizeof...(I); ++i) {
    if (same[i]) return i;
  }
  return std::variant_npos;
}

template <class Args>
consteval std::size_t command_index_of() {
  constexpr std::size_t index =
      index_in_command<Args>(std::make_index_sequence<std::variant_size_v<Command>>());
  static_assert(index != std::variant_npos, "not an alternative of Command");
  return index;
}
}  // namespace internal

// The alternative of `Command` that holds `Args`: how a leaf of the tree names the command it
// parses into. A type that is not an alternative does not compile.
template <class Args>
inline constexpr std::size_t command_index = internal::command_index_of<Args>();

// The `command` of a node that parses into no command of its own: the root and the groups.
inline constexpr std::size_t kNoCommand = std::variant_npos;

struct OptionSpec {
  std::string_view name = {};        // the long name without its leading "--"
  std::string_view id = {};          // the argument record's field it fills
  std::string_view value_name = {};  // shown as <VALUE_NAME>; empty for a flag
  ValueKind kind = ValueKind::Text;
  Presence presence = Presence::Required;
  std::string_view default_text = {};                      // Presence::Default
  std::string_view env_var = {};                           // Presence::Environment
  std::string_view help = {};                              // empty: no help text
  std::string_view long_help = {};                         // empty: the same as `help`
  std::span<const std::string_view> possible_values = {};  // ValueKind::Enumeration
  bool secret = false;  // never echoed in a message; held in a wiping buffer
};

struct CommandSpec {
  std::string_view name = {};
  std::size_t command = kNoCommand;   // a leaf: the alternative of `Command` it parses into
  std::string_view about = {};        // empty: listed by name alone
  StateNeed state = StateNeed::None;  // for a group command: none (its subcommands say)
  // The command holds what it reads by the memory budget: the dispatcher takes its turn in its
  // memory control groups before it loads the state (commands/memory_hold.hpp).
  bool holds_memory = false;
  std::span<const OptionSpec> options = {};
  std::span<const CommandSpec> subcommands = {};  // non-empty: a group command, one is required

  constexpr bool is_group() const noexcept { return !subcommands.empty(); }
};

inline constexpr std::string_view kProgramName = "zirirariduvudu";
inline constexpr std::string_view kVersion = "0.1.0";

// The root of the command tree.
const CommandSpec& root_command() noexcept;

// The global `--state` option, accepted at every level of the tree.
const OptionSpec& state_option() noexcept;

// The leaf of the tree that a parsed command came from: its row, with the state it needs.
const CommandSpec& command_spec(const Command& command) noexcept;

}  // namespace norvobackup::cli
