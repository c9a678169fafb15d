// The command tree as constexpr data: every command and subcommand in help order with its about
// text, its options, the state it needs and whether it holds memory by the budget, and every
// option. Parsing, help and usage errors read it through grammar.hpp; the dispatcher reads a
// command's state need and memory from it when the program is compiled, so that what a handler
// is handed, and what it holds, always follows its row.
//
// The tables have internal linkage: each file that includes this holds its own copy, and only
// grammar.cpp's is used at run time (root_command()). GCC cannot use the address of an inline
// variable in a constant expression, and the checks at compile time need these addresses.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "norvo/base/enum_table.hpp"
#include "norvobackup/cli/grammar.hpp"

namespace norvobackup::cli::tree {

// The command-line names of an enumeration, in its table's order: the possible values that
// parsing accepts and that help and errors list.
template <norvo::TabledEnum E>
constexpr auto cli_names_of() {
  // The table is constexpr so its size can fix the array's length.
  constexpr auto table = norvo::enum_table<E>();
  std::array<std::string_view, table.size()> names{};
  // Each name views the table's own command-line name, with no copy.
  for (std::size_t i = 0; i < table.size(); ++i) names[i] = table[i].cli;
  return names;
}

// One array per enumeration, computed at compile time; the option tables below take their possible
// values from it.
template <norvo::TabledEnum E>
static constexpr auto kCliNames = cli_names_of<E>();

// The only option with a built-in default path. The parser accepts a `--state` word at every level
// and keeps the deepest one given; a typed value, being a path, must be non-empty.
constexpr OptionSpec kStateOption{
    .name = "state",
    .id = "state",
    .value_name = "STATE",
    .kind = ValueKind::Path,
    .presence = Presence::Default,
    .default_text = ".norvobackup/state.json",
    .help = "Path to the local control-plane state file",
};

// `id` is the key the parser stores values under and that a record's `fields()` names, which is
// why `--type` is stored as "target_type". `--path` is optional to the parser: its need for local
// filesystems is told only in help, not checked here.
constexpr std::array kTargetCreateOptions{
    OptionSpec{.name = "name",
               .id = "name",
               .value_name = "NAME",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
    OptionSpec{.name = "type",
               .id = "target_type",
               .value_name = "TARGET_TYPE",
               .kind = ValueKind::Enumeration,
               .presence = Presence::Required,
               .possible_values = kCliNames<TargetType>},
    OptionSpec{.name = "path",
               .id = "path",
               .value_name = "PATH",
               .kind = ValueKind::Path,
               .presence = Presence::Optional,
               .help = "Required for `--type local-filesystem`: the directory this target will "
                       "durably write encrypted objects to (created on first use if it does not "
                       "exist)"},
};

// Shared by `target test` and `target disable`, so both take the same single required option.
constexpr std::array kTargetIdOptions{
    OptionSpec{.name = "target",
               .id = "target",
               .value_name = "TARGET",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
};

// The defaults "full" and "operational" are checked against their possible values in `finish()`,
// so each must stay a name in its enum table or every `job create` that omits the option fails.
constexpr std::array kJobCreateOptions{
    OptionSpec{.name = "name",
               .id = "name",
               .value_name = "NAME",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
    OptionSpec{.name = "target",
               .id = "target",
               .value_name = "TARGET",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
    OptionSpec{.name = "backup-type",
               .id = "backup_type",
               .value_name = "BACKUP_TYPE",
               .kind = ValueKind::Enumeration,
               .presence = Presence::Default,
               .default_text = "full",
               .possible_values = kCliNames<norvocore::BackupType>},
    OptionSpec{.name = "retention-class",
               .id = "retention_class",
               .value_name = "RETENTION_CLASS",
               .kind = ValueKind::Enumeration,
               .presence = Presence::Default,
               .default_text = "operational",
               .possible_values = kCliNames<norvocore::RetentionClass>},
};

// Shared by `job disable` and `job enable`.
constexpr std::array kJobIdOptions{
    OptionSpec{.name = "job",
               .id = "job",
               .value_name = "JOB",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
};

// `--file` is stored under the id "files" and may be typed any number of times, each value
// appended; since an absent non-optional option is reported missing, `run` needs at least one. The
// parser does not tie `--predecessor` to the job's backup type.
constexpr std::array kRunOptions{
    OptionSpec{.name = "job",
               .id = "job",
               .value_name = "JOB",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
    OptionSpec{.name = "file",
               .id = "files",
               .value_name = "FILES",
               .kind = ValueKind::Path,
               .presence = Presence::Repeatable,
               .help = "A real file on disk to back up. Repeatable"},
    OptionSpec{.name = "predecessor",
               .id = "predecessor",
               .value_name = "PREDECESSOR",
               .kind = ValueKind::Text,
               .presence = Presence::Optional,
               .help =
                   "Manifest id this run's chain link builds on (spec 29 §11.4/§14). Required by a "
                   "job created with `--backup-type incremental` or `--backup-type differential` — "
                   "omitting it for one of those refuses at the engine (`ManifestBuild`), not "
                   "silently accepted as a full backup. Ignored for `full`/`snapshot` jobs"},
};

// Used by `verify`: one required manifest id.
constexpr std::array kManifestOptions{
    OptionSpec{.name = "manifest",
               .id = "manifest",
               .value_name = "MANIFEST",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
};

// The master key is a secret Text option: it must be valid UTF-8 and is never echoed in errors;
// its hex form is not checked by the parser. `--out` stays optional here whatever the mode, and
// `--follow-chain` is a flag, so an inline value is refused.
constexpr std::array kRestoreOptions{
    OptionSpec{.name = "manifest",
               .id = "manifest",
               .value_name = "MANIFEST",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
    OptionSpec{.name = "mode",
               .id = "mode",
               .value_name = "MODE",
               .kind = ValueKind::Enumeration,
               .presence = Presence::Default,
               .default_text = "verify-only",
               .possible_values = kCliNames<RestoreMode>},
    OptionSpec{.name = "master-key",
               .id = "master_key_hex",
               .value_name = "MASTER_KEY_HEX",
               .kind = ValueKind::Text,
               .presence = Presence::Required,
               .help = "The 32-byte master key, as 64 hex characters. This is the proof of key "
                       "possession — restore never reads a key from local state",
               .secret = true},
    OptionSpec{
        .name = "policy-ruleset",
        .id = "policy_ruleset",
        .value_name = "POLICY_RULESET",
        .kind = ValueKind::Path,
        .presence = Presence::Required,
        .help = "A **signed** `vuzoduzed_evizor::SignedPolicyRuleset` envelope — verified against "
                "`--trust-store` (signature, expiry, then structure) and then evaluated for real "
                "by `vuzoduzed_evizor::evaluate`. The resulting `Decision` is the only thing the "
                "restore gate ever sees",
        .long_help =
            "A **signed** `vuzoduzed_evizor::SignedPolicyRuleset` envelope — verified against "
            "`--trust-store` (signature, expiry, then structure) and then evaluated for real by "
            "`vuzoduzed_evizor::evaluate`. The resulting `Decision` is the only thing the "
            "restore gate ever sees.\n\nRequired, with no default. The flag it replaced "
            "(`--policy-decision`, defaulting to `allow`) let an operator type the authorisation "
            "answer they wanted; there is deliberately no way to skip policy here, because \"no "
            "ruleset supplied\" must never be a quieter spelling of \"allowed\"."},
    OptionSpec{.name = "trust-store",
               .id = "trust_store",
               .value_name = "TRUST_STORE",
               .kind = ValueKind::Path,
               .presence = Presence::Required,
               .help = "The trust store of ruleset-signing public keys `--policy-ruleset` must "
                       "verify against — see `zirirariduvudu trust add`. A missing or empty store "
                       "refuses every ruleset (fail-closed, never trust-on-first-use)"},
    OptionSpec{.name = "out",
               .id = "out",
               .value_name = "OUT",
               .kind = ValueKind::Path,
               .presence = Presence::Optional,
               .help = "Required for `restore-to-staging` / `restore-in-place`; ignored for "
                       "`verify-only`"},
    OptionSpec{.name = "follow-chain",
               .id = "follow_chain",
               .kind = ValueKind::Flag,
               .presence = Presence::Optional,
               .help = "Walk `--manifest`'s predecessor chain (spec 29 §11.4/§17) and reconstruct "
                       "the merged result of every incremental/differential link, rather than "
                       "restoring only this one manifest's own (possibly partial) object list"},
};

// `--as-of-days-from-now` takes any signed 64-bit decimal, including negative and "+"-signed
// numbers; its default "0" passes the same check.
constexpr std::array kRetentionApplyOptions{
    OptionSpec{.name = "manifest",
               .id = "manifest",
               .value_name = "MANIFEST",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
    OptionSpec{.name = "as-of-days-from-now",
               .id = "as_of_days_from_now",
               .value_name = "AS_OF_DAYS_FROM_NOW",
               .kind = ValueKind::Integer,
               .presence = Presence::Default,
               .default_text = "0",
               .help = "Evaluate retention as though this many days had passed since now. Lets a "
                       "deterministic offline demo show expiry without waiting for a real "
                       "retention window to elapse"},
    OptionSpec{.name = "legal-hold",
               .id = "legal_hold",
               .kind = ValueKind::Flag,
               .presence = Presence::Optional},
};

// `--confirm` is an optional flag, so the parser accepts `release-hold` without it; the record
// only says whether it was given.
constexpr std::array kReleaseHoldOptions{
    OptionSpec{.name = "manifest",
               .id = "manifest",
               .value_name = "MANIFEST",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
    OptionSpec{.name = "confirm",
               .id = "confirm",
               .kind = ValueKind::Flag,
               .presence = Presence::Optional,
               .help = "Explicit confirmation gate. Releasing a legal hold removes a "
                       "compliance/legal protection from a snapshot, so — the same bar `restore "
                       "--mode restore-in-place` holds itself to — it must not happen by a bare "
                       "command with no chance to reconsider"},
};

// Environment presence: a typed `--passphrase` is accepted and wins; otherwise `finish()` takes
// the value of `env_var` when set, and reports the option missing with "(or set ...)" when not. As
// a secret its value is never echoed.
constexpr OptionSpec kPassphraseOption{
    .name = "passphrase",
    .id = "passphrase",
    .value_name = "PASSPHRASE",
    .kind = ValueKind::Text,
    .presence = Presence::Environment,
    .env_var = kRulesetPassphraseVar,
    .secret = true,
};

// Both ruleset commands hold their own copy of the passphrase option.
constexpr std::array kRulesetKeygenOptions{
    OptionSpec{.name = "out",
               .id = "out",
               .value_name = "OUT",
               .kind = ValueKind::Path,
               .presence = Presence::Required},
    kPassphraseOption,
};

// The order here is the order missing options are listed in a usage error.
constexpr std::array kRulesetSignOptions{
    OptionSpec{.name = "input",
               .id = "input",
               .value_name = "INPUT",
               .kind = ValueKind::Path,
               .presence = Presence::Required,
               .help = "A plain `vuzoduzed_evizor::PolicyRuleset` JSON document"},
    OptionSpec{.name = "signing-key",
               .id = "signing_key",
               .value_name = "SIGNING_KEY",
               .kind = ValueKind::Path,
               .presence = Presence::Required,
               .help = "The sealed key file written by `ruleset keygen`"},
    kPassphraseOption,
    OptionSpec{.name = "out",
               .id = "out",
               .value_name = "OUT",
               .kind = ValueKind::Path,
               .presence = Presence::Required},
};

// `--pubkey` is plain Text to the parser; its length and hex form are not checked here.
constexpr std::array kTrustAddOptions{
    OptionSpec{.name = "store",
               .id = "store",
               .value_name = "STORE",
               .kind = ValueKind::Path,
               .presence = Presence::Required},
    OptionSpec{.name = "name",
               .id = "name",
               .value_name = "NAME",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
    OptionSpec{.name = "pubkey",
               .id = "pubkey",
               .value_name = "PUBKEY",
               .kind = ValueKind::Text,
               .presence = Presence::Required,
               .help = "64-character hex Ed25519 public key"},
};

// `trust list` needs only the store path.
constexpr std::array kTrustListOptions{
    OptionSpec{.name = "store",
               .id = "store",
               .value_name = "STORE",
               .kind = ValueKind::Path,
               .presence = Presence::Required},
};

// The object id is the only option of the debug command.
constexpr std::array kTamperOptions{
    OptionSpec{.name = "object",
               .id = "object",
               .value_name = "OBJECT",
               .kind = ValueKind::Text,
               .presence = Presence::Required},
};

// `command` is the position of the record in `Command`, from which the parser builds it; `state`
// is the need the dispatcher reads.
constexpr std::array kTargetCommands{
    CommandSpec{.name = "create",
                .command = command_index<TargetCreateArgs>,
                .state = StateNeed::ReadWrite,
                .options = kTargetCreateOptions},
    CommandSpec{.name = "test",
                .command = command_index<TargetTestArgs>,
                .state = StateNeed::ReadWrite,
                .options = kTargetIdOptions},
    CommandSpec{.name = "disable",
                .command = command_index<TargetDisableArgs>,
                .state = StateNeed::ReadWrite,
                .options = kTargetIdOptions},
};

// `disable` and `enable` share one option table.
constexpr std::array kJobCommands{
    CommandSpec{.name = "create",
                .command = command_index<JobCreateArgs>,
                .state = StateNeed::ReadWrite,
                .options = kJobCreateOptions},
    CommandSpec{.name = "disable",
                .command = command_index<JobDisableArgs>,
                .state = StateNeed::ReadWrite,
                .options = kJobIdOptions},
    CommandSpec{.name = "enable",
                .command = command_index<JobEnableArgs>,
                .state = StateNeed::ReadWrite,
                .options = kJobIdOptions},
};

// Only `release-hold` has its own about text in this group.
constexpr std::array kRetentionCommands{
    CommandSpec{.name = "apply",
                .command = command_index<RetentionApplyArgs>,
                .state = StateNeed::ReadWrite,
                .options = kRetentionApplyOptions},
    CommandSpec{.name = "release-hold",
                .command = command_index<ReleaseHoldArgs>,
                .about = "Release a legal hold. Requires `--confirm` — see `ReleaseHoldArgs`",
                .state = StateNeed::ReadWrite,
                .options = kReleaseHoldOptions},
};

// Neither ruleset command needs the state file.
constexpr std::array kRulesetCommands{
    CommandSpec{.name = "keygen",
                .command = command_index<RulesetKeygenArgs>,
                .about = "Generate a fresh Ed25519 ruleset-signing keypair. The private key is "
                         "sealed (Argon2id passphrase KDF -> HKDF subkey -> `EncryptedEnvelope`) "
                         "and written to `--out`; it is never printed. Only the public key is "
                         "printed, so it can be `trust add`ed wherever this key's rulesets must "
                         "be accepted",
                .state = StateNeed::None,
                .options = kRulesetKeygenOptions},
    CommandSpec{.name = "sign",
                .command = command_index<RulesetSignArgs>,
                .about = "Structurally validate, then sign, a plain `PolicyRuleset` document into "
                         "the `SignedPolicyRuleset` envelope `--policy-ruleset` requires. Refuses "
                         "to sign a ruleset that would not itself pass `PolicyRuleset::validate` — "
                         "a signature over a malformed document is not useful and only produces "
                         "false confidence",
                .state = StateNeed::None,
                .options = kRulesetSignOptions},
};

// Neither trust command needs the state file; both name the store with `--store`.
constexpr std::array kTrustCommands{
    CommandSpec{.name = "add",
                .command = command_index<TrustAddArgs>,
                .about = "Add a trusted ruleset-signing public key, obtained out of band. Creates "
                         "the trust store file if it does not exist yet — this command IS the "
                         "deliberate establishment step; nothing else in this binary ever adds an "
                         "entry",
                .state = StateNeed::None,
                .options = kTrustAddOptions},
    CommandSpec{.name = "list",
                .command = command_index<TrustListArgs>,
                .about = "List the currently trusted ruleset-signing keys",
                .state = StateNeed::None,
                .options = kTrustListOptions},
};

// Top-level commands in help order. Rows given subcommands and no command act as groups: the
// parser descends into them and reports a missing subcommand when the words end there. `init` and
// `doctor` take no options of their own.
constexpr std::array kCommands{
    CommandSpec{.name = "init",
                .command = command_index<InitArgs>,
                .about = "Initialise a new local control plane: tenant, workspace, signing key, "
                         "master key",
                .state = StateNeed::Create},
    CommandSpec{.name = "target",
                .about = "Manage backup targets",
                .state = StateNeed::None,
                .subcommands = kTargetCommands},
    CommandSpec{.name = "job",
                .about = "Manage backup jobs",
                .state = StateNeed::None,
                .subcommands = kJobCommands},
    CommandSpec{.name = "run",
                .command = command_index<RunArgs>,
                .about = "Run a job against real files on disk, producing a signed manifest",
                .state = StateNeed::ReadWrite,
                .holds_memory = true,
                .options = kRunOptions},
    CommandSpec{.name = "verify",
                .command = command_index<VerifyArgs>,
                .about = "Verify a snapshot's manifest signature and every object's integrity",
                .state = StateNeed::Read,
                .options = kManifestOptions},
    CommandSpec{.name = "restore",
                .command = command_index<RestoreArgs>,
                .about = "Restore a snapshot. Requires proof of key possession — see STATUS.md",
                .state = StateNeed::Read,
                .holds_memory = true,
                .options = kRestoreOptions},
    CommandSpec{.name = "retention",
                .about = "Apply retention to one snapshot, honestly and irreversibly",
                .state = StateNeed::None,
                .subcommands = kRetentionCommands},
    CommandSpec{
        .name = "ruleset",
        .about = "Generate and use the Ed25519 key that provenances every `--policy-ruleset` file "
                 "`restore` will accept. The private key is sealed at rest under a passphrase and "
                 "never printed — see `keystore`. Separate from the manifest-signing key in "
                 "`state.json` on purpose: being able to write a backup must not imply being able "
                 "to author the policy that authorises restoring one",
        .state = StateNeed::None,
        .subcommands = kRulesetCommands},
    CommandSpec{.name = "trust",
                .about = "Manage the trust store of ruleset-signing public keys: established "
                         "deliberately by an operator who obtained a signer's public key out of "
                         "band, never derived from a ruleset the store is later asked to verify",
                .state = StateNeed::None,
                .subcommands = kTrustCommands},
    CommandSpec{.name = "debug-tamper-object",
                .command = command_index<TamperArgs>,
                .about = "DEBUG ONLY: corrupt a stored object's ciphertext, to demonstrate that a "
                         "tampered object is refused on restore. Not a production command",
                .state = StateNeed::ReadWrite,
                .holds_memory = true,
                .options = kTamperOptions},
    CommandSpec{.name = "doctor",
                .command = command_index<DoctorArgs>,
                .about = "Print a summary of the local control plane. Touches no key material",
                .state = StateNeed::ReadOrEmpty},
};

// The root's only option is `--state`, given as a one-element span over `kStateOption`, so the
// parser finds it among the root's own options and adds it to hint candidates only below the root.
constexpr CommandSpec kRoot{
    .name = kProgramName,
    .about =
        "NorvoBackup control-plane CLI (manifest product 29) — vertical slice: target / job "
        "/ run / verify / restore / retention. No network calls; state lives in a local JSON "
        "file.",
    .state = StateNeed::None,
    .options = std::span<const OptionSpec>(&kStateOption, 1),
    .subcommands = kCommands,
};

// The leaf whose `command` is `index`, or null.
constexpr const CommandSpec* find_leaf(const CommandSpec& node, std::size_t index) {
  // The `is_group()` test keeps a group row, which sets no command here, from matching an index.
  if (!node.is_group() && node.command == index) return &node;
  // Depth-first in table order, so the first leaf with the index wins.
  for (const CommandSpec& sub : node.subcommands) {
    if (const CommandSpec* hit = find_leaf(sub, index)) return hit;
  }
  // No leaf in this subtree has the index.
  return nullptr;
}

// The row of the leaf that parses into `Args`.
template <class Args>
constexpr const CommandSpec& leaf_of() {
  // Not checked for null: when evaluated in a constant expression, an `Args` with no leaf makes
  // this dereference fail to compile.
  return *find_leaf(kRoot, command_index<Args>);
}

}  // namespace norvobackup::cli::tree
