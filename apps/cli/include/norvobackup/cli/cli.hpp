// The parsed command line and the program's entry. `parse` (parse.hpp) turns an argument list
// into one `Cli` record; `cli_main` parses, answers help, version and usage errors itself, and
// hands every other command to `run_command`, the single dispatcher of the command handlers.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"
#include "norvobackup/contracts/restore_mode.hpp"
#include "norvobackup/contracts/target.hpp"
#include "norvocore/backup/backup_type.hpp"
#include "norvocore/retention/retention.hpp"

namespace norvobackup::cli {

// The one environment variable the program reads: the passphrase of `ruleset keygen` and
// `ruleset sign` when `--passphrase` is not given.
inline constexpr std::string_view kRulesetPassphraseVar = "NORVOBACKUP_RULESET_PASSPHRASE";

// What the parser takes from the environment. Parsing is a function of the argument list and
// this record alone, so tests build it by hand.
struct Environment {
  // The value of NORVOBACKUP_RULESET_PASSPHRASE, when the variable is set (empty included).
  std::optional<norvo::SecretBytes> ruleset_passphrase;

  // Reads the variables of the running process.
  static Environment from_process();
};

// Identifier-like texts (ids, names, keys) are kept as typed: each handler parses its own and
// words its own messages. Secret texts (the master key in hex, passphrases) are held in wiping
// buffers; they are valid UTF-8 like every other text.

struct TargetCreateArgs {
  std::string name;
  TargetType target_type;
  std::optional<std::filesystem::path> path;
  friend bool operator==(const TargetCreateArgs&, const TargetCreateArgs&) = default;
};

struct TargetIdArgs {
  std::string target;
  friend bool operator==(const TargetIdArgs&, const TargetIdArgs&) = default;
};

struct JobCreateArgs {
  std::string name;
  std::string target;
  norvocore::BackupType backup_type;
  norvocore::RetentionClass retention_class;
  friend bool operator==(const JobCreateArgs&, const JobCreateArgs&) = default;
};

struct JobIdArgs {
  std::string job;
  friend bool operator==(const JobIdArgs&, const JobIdArgs&) = default;
};

struct RunArgs {
  std::string job;
  std::vector<std::filesystem::path> files;  // one or more, in command-line order
  std::optional<std::string> predecessor;
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

struct VerifyArgs {
  std::string manifest;
  friend bool operator==(const VerifyArgs&, const VerifyArgs&) = default;
};

struct RestoreArgs {
  std::string manifest;
  RestoreMode mode;
  norvo::SecretBytes master_key_hex;
  std::filesystem::path policy_ruleset;
  std::filesystem::path trust_store;
  std::optional<std::filesystem::path> out;
  bool follow_chain = false;
  friend bool operator==(const RestoreArgs&, const RestoreArgs&) = default;
};

struct RetentionApplyArgs {
  std::string manifest;
  std::int64_t as_of_days_from_now = 0;
  bool legal_hold = false;
  friend bool operator==(const RetentionApplyArgs&, const RetentionApplyArgs&) = default;
};

struct ReleaseHoldArgs {
  std::string manifest;
  bool confirm = false;
  friend bool operator==(const ReleaseHoldArgs&, const ReleaseHoldArgs&) = default;
};

struct RulesetKeygenArgs {
  std::filesystem::path out;
  norvo::SecretBytes passphrase;
  friend bool operator==(const RulesetKeygenArgs&, const RulesetKeygenArgs&) = default;
};

struct RulesetSignArgs {
  std::filesystem::path input;
  std::filesystem::path signing_key;
  norvo::SecretBytes passphrase;
  std::filesystem::path out;
  friend bool operator==(const RulesetSignArgs&, const RulesetSignArgs&) = default;
};

struct TrustAddArgs {
  std::filesystem::path store;
  std::string name;
  std::string pubkey;
  friend bool operator==(const TrustAddArgs&, const TrustAddArgs&) = default;
};

struct TrustStorePathArgs {
  std::filesystem::path store;
  friend bool operator==(const TrustStorePathArgs&, const TrustStorePathArgs&) = default;
};

struct TamperArgs {
  std::string object;
  friend bool operator==(const TamperArgs&, const TamperArgs&) = default;
};

// The subcommands of each group command, in the order the help lists them.
struct TargetCommands {
  struct Create {
    TargetCreateArgs args;
    friend bool operator==(const Create&, const Create&) = default;
  };
  struct Test {
    TargetIdArgs args;
    friend bool operator==(const Test&, const Test&) = default;
  };
  struct Disable {
    TargetIdArgs args;
    friend bool operator==(const Disable&, const Disable&) = default;
  };
  std::variant<Create, Test, Disable> command;
  friend bool operator==(const TargetCommands&, const TargetCommands&) = default;
};

struct JobCommands {
  struct Create {
    JobCreateArgs args;
    friend bool operator==(const Create&, const Create&) = default;
  };
  struct Disable {
    JobIdArgs args;
    friend bool operator==(const Disable&, const Disable&) = default;
  };
  struct Enable {
    JobIdArgs args;
    friend bool operator==(const Enable&, const Enable&) = default;
  };
  std::variant<Create, Disable, Enable> command;
  friend bool operator==(const JobCommands&, const JobCommands&) = default;
};

struct RetentionCommands {
  struct Apply {
    RetentionApplyArgs args;
    friend bool operator==(const Apply&, const Apply&) = default;
  };
  struct ReleaseHold {
    ReleaseHoldArgs args;
    friend bool operator==(const ReleaseHold&, const ReleaseHold&) = default;
  };
  std::variant<Apply, ReleaseHold> command;
  friend bool operator==(const RetentionCommands&, const RetentionCommands&) = default;
};

struct RulesetCommands {
  struct Keygen {
    RulesetKeygenArgs args;
    friend bool operator==(const Keygen&, const Keygen&) = default;
  };
  struct Sign {
    RulesetSignArgs args;
    friend bool operator==(const Sign&, const Sign&) = default;
  };
  std::variant<Keygen, Sign> command;
  friend bool operator==(const RulesetCommands&, const RulesetCommands&) = default;
};

struct TrustCommands {
  struct Add {
    TrustAddArgs args;
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct List {
    TrustStorePathArgs args;
    friend bool operator==(const List&, const List&) = default;
  };
  std::variant<Add, List> command;
  friend bool operator==(const TrustCommands&, const TrustCommands&) = default;
};

// The one command to run, in the order of the command tree.
struct Commands {
  struct Init {
    friend bool operator==(const Init&, const Init&) = default;
  };
  struct Target {
    TargetCommands command;
    friend bool operator==(const Target&, const Target&) = default;
  };
  struct Job {
    JobCommands command;
    friend bool operator==(const Job&, const Job&) = default;
  };
  struct Run {
    RunArgs args;
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct Verify {
    VerifyArgs args;
    friend bool operator==(const Verify&, const Verify&) = default;
  };
  struct Restore {
    RestoreArgs args;
    friend bool operator==(const Restore&, const Restore&) = default;
  };
  struct Retention {
    RetentionCommands command;
    friend bool operator==(const Retention&, const Retention&) = default;
  };
  struct Ruleset {
    RulesetCommands command;
    friend bool operator==(const Ruleset&, const Ruleset&) = default;
  };
  struct Trust {
    TrustCommands command;
    friend bool operator==(const Trust&, const Trust&) = default;
  };
  struct DebugTamperObject {
    TamperArgs args;
    friend bool operator==(const DebugTamperObject&, const DebugTamperObject&) = default;
  };
  struct Doctor {
    friend bool operator==(const Doctor&, const Doctor&) = default;
  };
  std::variant<Init, Target, Job, Run, Verify, Restore, Retention, Ruleset, Trust,
               DebugTamperObject, Doctor>
      command;
  friend bool operator==(const Commands&, const Commands&) = default;
};

// The whole parsed command line: the state-file location (the default filled in) and the one
// command to run.
struct Cli {
  std::filesystem::path state;
  Commands command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// The program: parses `args` (args[0] is the program's own path and is skipped), answers help and
// version on `out` with status 0, usage errors on `err` with status 2, and otherwise runs the
// command by its handler: the status the handler ends with (0, or 1 for a failed verification),
// or 1 after writing "error: {}" to `err`. Returns the exit status.
int cli_main(std::span<const std::string> args, const Environment& env, std::ostream& out,
             std::ostream& err);

// As above, with the environment of the running process.
int cli_main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norvobackup::cli
