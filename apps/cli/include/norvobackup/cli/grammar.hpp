// The command-line grammar as data: every command and subcommand in help order, each with its
// about text, its options and the state it needs; every option with its value name, value kind,
// presence rule and help texts. Parsing, help pages and usage errors are all derived from this one
// tree, so a change here changes all three together.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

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

// How much of the control-plane state a command needs loaded before its handler runs.
enum class StateNeed : std::uint8_t {
  None,         // never touches the state file
  Create,       // writes a new state file, refusing an existing one
  Read,         // reads it; fails when there is none
  ReadOrEmpty,  // reads it; a missing file is an empty, uninitialised state
  ReadWrite,    // reads it and may write it back
};

// Every node of the command tree.
enum class CommandId : std::uint8_t {
  Root,
  Init,
  Target,
  TargetCreate,
  TargetTest,
  TargetDisable,
  Job,
  JobCreate,
  JobDisable,
  JobEnable,
  Run,
  Verify,
  Restore,
  Retention,
  RetentionApply,
  RetentionReleaseHold,
  Ruleset,
  RulesetKeygen,
  RulesetSign,
  Trust,
  TrustAdd,
  TrustList,
  DebugTamperObject,
  Doctor,
};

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
  CommandId id = CommandId::Root;
  std::string_view name = {};
  std::string_view about = {};        // empty: listed by name alone
  StateNeed state = StateNeed::None;  // for a group command: none (its subcommands say)
  std::span<const OptionSpec> options = {};
  std::span<const CommandSpec> subcommands = {};  // non-empty: a group command, one is required

  bool is_group() const noexcept { return !subcommands.empty(); }
};

inline constexpr std::string_view kProgramName = "zirirariduvudu";
inline constexpr std::string_view kVersion = "0.1.0";

// The root of the command tree.
const CommandSpec& root_command() noexcept;

// The global `--state` option, accepted at every level of the tree.
const OptionSpec& state_option() noexcept;

// The node of the tree with this id.
const CommandSpec& find_command(CommandId id) noexcept;

// The node of the tree that a parsed command runs.
CommandId command_id(const Commands& command) noexcept;

// The state a parsed command needs, from its row of the tree.
StateNeed state_need(const Commands& command) noexcept;

}  // namespace norvobackup::cli
