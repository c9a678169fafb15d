// The parsed command line and the program's entry. `parse` (parse.hpp) turns an argument list
// into one `Cli` record; `cli_main` parses, answers help, version and usage errors itself, and
// hands every other command to the dispatcher, which runs it by its handler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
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
  std::optional<norvo::SecretString> ruleset_passphrase;

  // Reads the variables of the running process.
  static Environment from_process();
};

// One field of an argument record: the id of the grammar option that sets it (grammar.hpp), and
// the member it fills. Extraction converts each value by the member's type: text
// (`std::string`, optional when absent), secret text, a path (optional when absent), a list of
// paths, a flag (`bool`), a signed 64-bit integer, or an enumeration with a name table. The
// grammar and every record are checked against each other when the program is compiled.
template <class Record, class Member>
struct ArgumentField {
  std::string_view id;
  Member Record::*member;
};

template <class Record, class Member>
constexpr ArgumentField<Record, Member> argument(std::string_view id, Member Record::*member) {
  return {id, member};
}

// The argument records: one per leaf command, each listing its fields in extraction order.
// Identifier-like texts (ids, names, keys) are kept as typed: each handler parses its own and
// words its own messages. Secret texts (the master key in hex, passphrases) are SecretStrings,
// held in wiping buffers; they are valid UTF-8 like every other text.

struct InitArgs {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const InitArgs&, const InitArgs&) = default;
};

struct TargetCreateArgs {
  std::string name;
  TargetType target_type{};
  std::optional<std::filesystem::path> path;
  static constexpr auto fields() {
    return std::tuple{argument("name", &TargetCreateArgs::name),
                      argument("target_type", &TargetCreateArgs::target_type),
                      argument("path", &TargetCreateArgs::path)};
  }
  friend bool operator==(const TargetCreateArgs&, const TargetCreateArgs&) = default;
};

struct TargetTestArgs {
  std::string target;
  static constexpr auto fields() { return std::tuple{argument("target", &TargetTestArgs::target)}; }
  friend bool operator==(const TargetTestArgs&, const TargetTestArgs&) = default;
};

struct TargetDisableArgs {
  std::string target;
  static constexpr auto fields() {
    return std::tuple{argument("target", &TargetDisableArgs::target)};
  }
  friend bool operator==(const TargetDisableArgs&, const TargetDisableArgs&) = default;
};

struct JobCreateArgs {
  std::string name;
  std::string target;
  norvocore::BackupType backup_type{};
  norvocore::RetentionClass retention_class{};
  static constexpr auto fields() {
    return std::tuple{argument("name", &JobCreateArgs::name),
                      argument("target", &JobCreateArgs::target),
                      argument("backup_type", &JobCreateArgs::backup_type),
                      argument("retention_class", &JobCreateArgs::retention_class)};
  }
  friend bool operator==(const JobCreateArgs&, const JobCreateArgs&) = default;
};

struct JobDisableArgs {
  std::string job;
  static constexpr auto fields() { return std::tuple{argument("job", &JobDisableArgs::job)}; }
  friend bool operator==(const JobDisableArgs&, const JobDisableArgs&) = default;
};

struct JobEnableArgs {
  std::string job;
  static constexpr auto fields() { return std::tuple{argument("job", &JobEnableArgs::job)}; }
  friend bool operator==(const JobEnableArgs&, const JobEnableArgs&) = default;
};

struct RunArgs {
  std::string job;
  std::vector<std::filesystem::path> files;  // one or more, in command-line order
  std::optional<std::string> predecessor;
  static constexpr auto fields() {
    return std::tuple{argument("job", &RunArgs::job), argument("files", &RunArgs::files),
                      argument("predecessor", &RunArgs::predecessor)};
  }
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

struct VerifyArgs {
  std::string manifest;
  static constexpr auto fields() { return std::tuple{argument("manifest", &VerifyArgs::manifest)}; }
  friend bool operator==(const VerifyArgs&, const VerifyArgs&) = default;
};

struct RestoreArgs {
  std::string manifest;
  RestoreMode mode{};
  norvo::SecretString master_key_hex;
  std::filesystem::path policy_ruleset;
  std::filesystem::path trust_store;
  std::optional<std::filesystem::path> out;
  bool follow_chain = false;
  static constexpr auto fields() {
    return std::tuple{argument("manifest", &RestoreArgs::manifest),
                      argument("mode", &RestoreArgs::mode),
                      argument("master_key_hex", &RestoreArgs::master_key_hex),
                      argument("policy_ruleset", &RestoreArgs::policy_ruleset),
                      argument("trust_store", &RestoreArgs::trust_store),
                      argument("out", &RestoreArgs::out),
                      argument("follow_chain", &RestoreArgs::follow_chain)};
  }
  friend bool operator==(const RestoreArgs&, const RestoreArgs&) = default;
};

struct RetentionApplyArgs {
  std::string manifest;
  std::int64_t as_of_days_from_now = 0;
  bool legal_hold = false;
  static constexpr auto fields() {
    return std::tuple{argument("manifest", &RetentionApplyArgs::manifest),
                      argument("as_of_days_from_now", &RetentionApplyArgs::as_of_days_from_now),
                      argument("legal_hold", &RetentionApplyArgs::legal_hold)};
  }
  friend bool operator==(const RetentionApplyArgs&, const RetentionApplyArgs&) = default;
};

struct ReleaseHoldArgs {
  std::string manifest;
  bool confirm = false;
  static constexpr auto fields() {
    return std::tuple{argument("manifest", &ReleaseHoldArgs::manifest),
                      argument("confirm", &ReleaseHoldArgs::confirm)};
  }
  friend bool operator==(const ReleaseHoldArgs&, const ReleaseHoldArgs&) = default;
};

struct RulesetKeygenArgs {
  std::filesystem::path out;
  norvo::SecretString passphrase;
  static constexpr auto fields() {
    return std::tuple{argument("out", &RulesetKeygenArgs::out),
                      argument("passphrase", &RulesetKeygenArgs::passphrase)};
  }
  friend bool operator==(const RulesetKeygenArgs&, const RulesetKeygenArgs&) = default;
};

struct RulesetSignArgs {
  std::filesystem::path input;
  std::filesystem::path signing_key;
  norvo::SecretString passphrase;
  std::filesystem::path out;
  static constexpr auto fields() {
    return std::tuple{argument("input", &RulesetSignArgs::input),
                      argument("signing_key", &RulesetSignArgs::signing_key),
                      argument("passphrase", &RulesetSignArgs::passphrase),
                      argument("out", &RulesetSignArgs::out)};
  }
  friend bool operator==(const RulesetSignArgs&, const RulesetSignArgs&) = default;
};

struct TrustAddArgs {
  std::filesystem::path store;
  std::string name;
  std::string pubkey;
  static constexpr auto fields() {
    return std::tuple{argument("store", &TrustAddArgs::store),
                      argument("name", &TrustAddArgs::name),
                      argument("pubkey", &TrustAddArgs::pubkey)};
  }
  friend bool operator==(const TrustAddArgs&, const TrustAddArgs&) = default;
};

struct TrustListArgs {
  std::filesystem::path store;
  static constexpr auto fields() { return std::tuple{argument("store", &TrustListArgs::store)}; }
  friend bool operator==(const TrustListArgs&, const TrustListArgs&) = default;
};

struct TamperArgs {
  std::string object;
  static constexpr auto fields() { return std::tuple{argument("object", &TamperArgs::object)}; }
  friend bool operator==(const TamperArgs&, const TamperArgs&) = default;
};

struct DoctorArgs {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const DoctorArgs&, const DoctorArgs&) = default;
};

// The one command to run: one alternative per leaf of the command tree, in the order of the
// tree. Its grammar row names the alternative it parses into (grammar.hpp), and the dispatcher
// runs the handler that takes its record.
using Command = std::variant<InitArgs, TargetCreateArgs, TargetTestArgs, TargetDisableArgs,
                             JobCreateArgs, JobDisableArgs, JobEnableArgs, RunArgs, VerifyArgs,
                             RestoreArgs, RetentionApplyArgs, ReleaseHoldArgs, RulesetKeygenArgs,
                             RulesetSignArgs, TrustAddArgs, TrustListArgs, TamperArgs, DoctorArgs>;

// The whole parsed command line: the state-file location (the default filled in) and the one
// command to run.
struct Cli {
  std::filesystem::path state;
  Command command;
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
