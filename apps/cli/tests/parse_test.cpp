/*
 * Tests parse, which turns an argument vector and an Environment into a ParseOutcome: a Cli
 * holding the state path and a typed command, a UsageError with a kind and report text, a
 * HelpRequest naming a command path and a page form, or a VersionRequest. Three parameterized
 * tables cover accepted lines, refused lines, and help or version requests. A final recursive walk
 * over the grammar tree from root_command gives every leaf its required options and checks that it
 * parses into the record whose spec is that same node. command_spec is also checked for the kind
 * of state access each command declares.
 */
#include "norvobackup/cli/parse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli_test_util.hpp"
#include "norvobackup/cli/grammar.hpp"

namespace norvobackup::cli {
namespace {

using norvocore::BackupType;
using norvocore::RetentionClass;
using testing::argv_of;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::passphrase_env;
using testing::secret;

// The state path parse yields when no --state appears anywhere on the line, as the cases without
// one expect.
constexpr std::string_view kDefaultState = ".norvobackup/state.json";

// Builds the expected Cli for a command, using the default state path unless a case names another.
Cli cli(Command command, std::string_view state = kDefaultState) {
  return Cli{std::filesystem::path(state), std::move(command)};
}

RestoreArgs restore_args(RestoreMode mode, std::optional<std::filesystem::path> out,
                         bool follow_chain) {
  // Fixes the fields all restore cases share; only the mode, the output path and the follow-chain
  // flag vary between them.
  return RestoreArgs{.manifest = "M",
                     .mode = mode,
                     .master_key_hex = secret("abcd"),
                     .policy_ruleset = "p.json",
                     .trust_store = "t.json",
                     .out = std::move(out),
                     .follow_chain = follow_chain};
}

// Turns an unexpected outcome into text for a failure message, including the report or page text,
// so a wrong variant shows what parse actually produced.
std::string describe(const ParseOutcome& outcome) {
  if (const auto* e = std::get_if<UsageError>(&outcome)) return "usage error:\n" + e->text;
  if (const auto* h = std::get_if<HelpRequest>(&outcome)) return "help:\n" + h->text;
  if (std::holds_alternative<VersionRequest>(outcome)) return "version";
  return "a command";
}

struct CommandCase {
  std::string_view name;
  std::vector<std::string> args;
  Cli want;
  Environment env = {};
  friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
};

class ParsesCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ParsesCommandTest, YieldsTheTypedCommand) {
  const CommandCase& c = GetParam();
  const ParseOutcome outcome = parse(c.args, c.env);
  // get_if yields null for any outcome other than a Cli, and the ASSERT then stops the case before
  // the pointer is used.
  const Cli* got = std::get_if<Cli>(&outcome);
  ASSERT_NE(got, nullptr) << describe(outcome);
  EXPECT_EQ(got->state, c.want.state);
  // Commands compare as whole records, so every field must match, including defaults and secret
  // values.
  EXPECT_TRUE(got->command == c.want.command);
}

// Cases: --state may appear at any level and in equals form; when it is given at several levels
// the deepest wins, e.g. a at the root, b after the group and c after the subcommand parse to c.
// Options come in any order, --file keeps its order and accepts "-", paths need not be UTF-8, and
// an empty --name is allowed. Defaults are verify-only, full, operational and zero days. Day
// counts span the full signed 64-bit range and accept "+". A typed passphrase beats the
// environment, an empty environment value still counts, and a trailing "--" is ignored.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParsesCommandTest,
    ::testing::Values(
        CommandCase{"Init", argv_of({"init"}), cli({InitArgs{}})},
        CommandCase{"Doctor", argv_of({"doctor"}), cli({DoctorArgs{}})},
        CommandCase{"StateBeforeCommand", argv_of({"--state", "s.json", "doctor"}),
                    cli({DoctorArgs{}}, "s.json")},
        CommandCase{"StateAfterCommand", argv_of({"doctor", "--state", "s.json"}),
                    cli({DoctorArgs{}}, "s.json")},
        CommandCase{"StateInEqualsForm", argv_of({"doctor", "--state=s.json"}),
                    cli({DoctorArgs{}}, "s.json")},
        CommandCase{"DeeperStateWins", argv_of({"--state", "a", "doctor", "--state", "b"}),
                    cli({DoctorArgs{}}, "b")},
        CommandCase{"StateBetweenGroupAndSubcommand",
                    argv_of({"--state", "a", "target", "--state", "b", "test", "--target", "T"}),
                    cli({TargetTestArgs{"T"}}, "b")},
        CommandCase{"StateAfterSubcommandWinsOverGroup",
                    argv_of({"target", "--state", "b", "disable", "--target", "T", "--state", "c"}),
                    cli({TargetDisableArgs{"T"}}, "c")},
        CommandCase{"RunWithStateAfterOptions",
                    argv_of({"run", "--job", "J", "--file", "a", "--state", "s.json"}),
                    cli({RunArgs{"J", {"a"}, std::nullopt}}, "s.json")},
        CommandCase{"RunWithStateBeforeCommand",
                    argv_of({"--state", "s.json", "run", "--job", "J", "--file", "a"}),
                    cli({RunArgs{"J", {"a"}, std::nullopt}}, "s.json")},
        CommandCase{"TargetCreate",
                    argv_of({"target", "create", "--name", "n", "--type", "local-filesystem",
                             "--path", "/srv/x"}),
                    cli({TargetCreateArgs{"n", TargetType::LocalFilesystem,
                                          std::filesystem::path("/srv/x")}})},
        CommandCase{"TargetCreateWithEmptyNameAndNoPath",
                    argv_of({"target", "create", "--name=", "--type", "norvo-cloud"}),
                    cli({TargetCreateArgs{"", TargetType::NorvoCloud, std::nullopt}})},
        CommandCase{"OptionsInAnyOrder",
                    argv_of({"target", "create", "--type", "test-fixture", "--name", "n"}),
                    cli({TargetCreateArgs{"n", TargetType::TestFixture, std::nullopt}})},
        CommandCase{"JobCreateDefaults", argv_of({"job", "create", "--name", "n", "--target", "t"}),
                    cli({JobCreateArgs{"n", "t", BackupType::Full, RetentionClass::Operational}})},
        CommandCase{"JobCreateExplicit",
                    argv_of({"job", "create", "--name", "n", "--target", "t", "--backup-type",
                             "differential", "--retention-class=privacy-sensitive"}),
                    cli({JobCreateArgs{"n", "t", BackupType::Differential,
                                       RetentionClass::PrivacySensitive}})},
        CommandCase{
            "JobCreateLastValues",
            argv_of({"job", "create", "--name", "n", "--target", "t", "--backup-type", "snapshot",
                     "--retention-class", "legal-hold"}),
            cli({JobCreateArgs{"n", "t", BackupType::Snapshot, RetentionClass::LegalHold}})},
        CommandCase{"JobDisable", argv_of({"job", "disable", "--job", "J"}),
                    cli({JobDisableArgs{"J"}})},
        CommandCase{"JobEnable", argv_of({"job", "enable", "--job", "J"}),
                    cli({JobEnableArgs{"J"}})},
        CommandCase{"RunFilesInOrder",
                    argv_of({"run", "--job", "J", "--file", "b", "--predecessor", "P", "--file",
                             "a", "--file", "-"}),
                    cli({RunArgs{"J", {"b", "a", "-"}, "P"}})},
        CommandCase{"RunPathNeedNotBeUtf8", argv_of({"run", "--job", "J", "--file", "x\xff"}),
                    cli({RunArgs{"J", {"x\xff"}, std::nullopt}})},
        CommandCase{"Verify", argv_of({"verify", "--manifest", "M"}), cli({VerifyArgs{"M"}})},
        CommandCase{"RestoreDefaults",
                    argv_of({"restore", "--manifest", "M", "--master-key", "abcd",
                             "--policy-ruleset", "p.json", "--trust-store", "t.json"}),
                    cli({restore_args(RestoreMode::VerifyOnly, std::nullopt, false)})},
        CommandCase{
            "RestoreEverything",
            argv_of({"restore", "--follow-chain", "--mode", "restore-in-place", "--out", "o",
                     "--manifest", "M", "--master-key", "abcd", "--policy-ruleset", "p.json",
                     "--trust-store", "t.json"}),
            cli({restore_args(RestoreMode::RestoreInPlace, std::filesystem::path("o"), true)})},
        CommandCase{"RetentionApplyDefault", argv_of({"retention", "apply", "--manifest", "M"}),
                    cli({RetentionApplyArgs{"M", 0, false}})},
        CommandCase{"RetentionApplyNegativeInEqualsForm",
                    argv_of({"retention", "apply", "--manifest", "M", "--as-of-days-from-now=-3",
                             "--legal-hold"}),
                    cli({RetentionApplyArgs{"M", -3, true}})},
        CommandCase{"RetentionApplyLargest",
                    argv_of({"retention", "apply", "--manifest", "M", "--as-of-days-from-now",
                             "9223372036854775807"}),
                    cli({RetentionApplyArgs{"M", INT64_MAX, false}})},
        CommandCase{"RetentionApplySmallest",
                    argv_of({"retention", "apply", "--manifest", "M",
                             "--as-of-days-from-now=-9223372036854775808"}),
                    cli({RetentionApplyArgs{"M", INT64_MIN, false}})},
        CommandCase{
            "RetentionApplyExplicitPlus",
            argv_of({"retention", "apply", "--manifest", "M", "--as-of-days-from-now", "+7"}),
            cli({RetentionApplyArgs{"M", 7, false}})},
        CommandCase{"ReleaseHold",
                    argv_of({"retention", "release-hold", "--manifest", "M", "--confirm"}),
                    cli({ReleaseHoldArgs{"M", true}})},
        CommandCase{"KeygenPassphraseFromEnvironment", argv_of({"ruleset", "keygen", "--out", "k"}),
                    cli({RulesetKeygenArgs{"k", secret("from env")}}), passphrase_env("from env")},
        CommandCase{"KeygenCommandLineBeatsEnvironment",
                    argv_of({"ruleset", "keygen", "--out", "k", "--passphrase", "typed"}),
                    cli({RulesetKeygenArgs{"k", secret("typed")}}), passphrase_env("from env")},
        CommandCase{"KeygenEmptyEnvironmentValueIsAValue",
                    argv_of({"ruleset", "keygen", "--out", "k"}),
                    cli({RulesetKeygenArgs{"k", secret("")}}), passphrase_env("")},
        CommandCase{"Sign",
                    argv_of({"ruleset", "sign", "--input", "in", "--signing-key", "sk",
                             "--passphrase", "pw", "--out", "o"}),
                    cli({RulesetSignArgs{"in", "sk", secret("pw"), "o"}})},
        CommandCase{"TrustAdd",
                    argv_of({"trust", "add", "--store", "s", "--name", "n", "--pubkey", "ab"}),
                    cli({TrustAddArgs{"s", "n", "ab"}})},
        CommandCase{"TrustList", argv_of({"trust", "list", "--store", "s"}),
                    cli({TrustListArgs{"s"}})},
        CommandCase{"Tamper", argv_of({"debug-tamper-object", "--object", "O"}),
                    cli({TamperArgs{"O"}})},
        CommandCase{"TrailingEscapeIsIgnored", argv_of({"doctor", "--"}), cli({DoctorArgs{}})}),
    [](const auto& tc) { return std::string(tc.param.name); });

// One refused command line: the kind expected, a part of the report that must appear, and
// optionally a text that must not.
struct ErrorCase {
  std::string_view name;
  std::vector<std::string> args;
  UsageErrorKind kind;
  std::string_view shows;           // a part of the report
  // The default is a control byte that the reports are not expected to hold, so cases with nothing
  // to forbid pass this check; control characters in input are shown escaped.
  std::string_view never = "\x01";  // a text the report must not hold
  Environment env = {};
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class RefusesCommandLineTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RefusesCommandLineTest, WithAUsageError) {
  const ErrorCase& c = GetParam();
  const ParseOutcome outcome = parse(c.args, c.env);
  const UsageError* got = std::get_if<UsageError>(&outcome);
  ASSERT_NE(got, nullptr) << describe(outcome);
  EXPECT_EQ(got->kind, c.kind) << got->text;
  EXPECT_THAT(got->text, HasSubstr(c.shows));
  EXPECT_THAT(got->text, Not(HasSubstr(c.never)));
  // Bare-command reports are help pages rather than error reports, so the "error: " start and the
  // usage line are checked only for the other kinds.
  if (c.kind != UsageErrorKind::BareCommand) {
    EXPECT_THAT(got->text, ::testing::StartsWith("error: "));
    EXPECT_THAT(got->text, HasSubstr("\nUsage: zirirariduvudu"));
  }
}

// The four options restore requires, with placeholder values, so each refusal case is caused only
// by the words added after them.
constexpr std::string_view kRestoreRequired[] = {"--manifest",       "M", "--master-key",  "k",
                                                 "--policy-ruleset", "p", "--trust-store", "t"};

// Puts the extra words after the required ones, so any error comes from those words.
std::vector<std::string> restore_with(std::initializer_list<std::string_view> extra) {
  std::vector<std::string> args = argv_of({"restore"});
  args.insert(args.end(), std::begin(kRestoreRequired), std::end(kRestoreRequired));
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Takes the whole option word because values are given in equals form; as a separate next word, a
// value starting with '-' is refused as a missing value.
std::vector<std::string> days(std::string_view word) {
  return argv_of({"retention", "apply", "--manifest", "M", word});
}

// Builds a job create line with everything else valid, so the given --backup-type value is the
// only thing that can be refused.
std::vector<std::string> backup_type(std::string_view value) {
  return argv_of({"job", "create", "--name", "n", "--target", "t", "--backup-type", value});
}

// The full list of retention classes, spelled with hyphens; names written with underscores are
// refused and answered with this list.
constexpr std::string_view kRetentionList =
    "[possible values: ephemeral, operational, security, compliance, privacy-sensitive, debug, "
    "user-controlled, legal-hold]";

using K = UsageErrorKind;

INSTANTIATE_TEST_SUITE_P(
    CommandLines, RefusesCommandLineTest,
    ::testing::Values(
        ErrorCase{"NoArgumentsShowsRootHelp", argv_of({}), K::BareCommand,
                  "Usage: zirirariduvudu [OPTIONS] <COMMAND>\n\nCommands:"},
        ErrorCase{"BareGroupShowsItsHelp", argv_of({"trust"}), K::BareCommand,
                  "Usage: zirirariduvudu trust [OPTIONS] <COMMAND>"},
        ErrorCase{"BareGroupAfterState", argv_of({"--state", "s", "retention"}), K::BareCommand,
                  "Usage: zirirariduvudu retention [OPTIONS] <COMMAND>"},
        ErrorCase{"StateWithoutCommand", argv_of({"--state", "s.json"}), K::MissingSubcommand,
                  "'zirirariduvudu' requires a subcommand"},
        ErrorCase{"GroupWithOptionsButNoSubcommand", argv_of({"job", "--state", "s"}),
                  K::MissingSubcommand, "[subcommands: create, disable, enable, help]"},
        ErrorCase{"MisspeltCommand", argv_of({"tagret"}), K::UnknownSubcommand,
                  "tip: a similar subcommand exists: 'target'"},
        ErrorCase{"MisspeltSubcommand", argv_of({"retention", "aply"}), K::UnknownSubcommand,
                  "tip: a similar subcommand exists: 'apply'"},
        ErrorCase{"UnlikeAnyCommand", argv_of({"xyzzy"}), K::UnknownSubcommand,
                  "unrecognized subcommand \"xyzzy\"", "tip:"},
        ErrorCase{"CommandNamesAreNotAbbreviated", argv_of({"doc"}), K::UnknownSubcommand,
                  "\"doc\""},
        ErrorCase{"MisspeltOption", argv_of({"verify", "--manfest", "M"}), K::UnknownArgument,
                  "tip: a similar argument exists: '--manifest'"},
        ErrorCase{"OptionNamesAreNotAbbreviated", argv_of({"verify", "--man", "M"}),
                  K::UnknownArgument, "unexpected argument \"--man\" found"},
        ErrorCase{"OptionOfAnotherCommand", argv_of({"doctor", "--manifest", "M"}),
                  K::UnknownArgument, "\"--manifest\""},
        ErrorCase{"StrayWord", argv_of({"doctor", "now"}), K::UnknownArgument,
                  "unexpected argument \"now\" found"},
        ErrorCase{"WordAfterEscape", argv_of({"doctor", "--", "now"}), K::UnknownArgument,
                  "\"now\""},
        ErrorCase{"VersionOnlyAtRoot", argv_of({"run", "-V"}), K::UnknownArgument, "\"-V\""},
        ErrorCase{"LongVersionOnlyAtRoot", argv_of({"doctor", "--version"}), K::UnknownArgument,
                  "\"--version\""},
        ErrorCase{"UnknownShortOption", argv_of({"-x"}), K::UnknownArgument, "\"-x\""},
        ErrorCase{"RunWithoutFile", argv_of({"run", "--job", "J"}), K::MissingRequired,
                  "not provided:\n  --file <FILES>\n"},
        ErrorCase{"EveryMissingOptionListed", argv_of({"target", "create"}), K::MissingRequired,
                  "not provided:\n  --name <NAME>\n  --type <TARGET_TYPE>\n"},
        ErrorCase{"PassphraseNeitherTypedNorInEnvironment",
                  argv_of({"ruleset", "keygen", "--out", "k"}), K::MissingRequired,
                  "--passphrase <PASSPHRASE> (or set NORVOBACKUP_RULESET_PASSPHRASE)"},
        ErrorCase{"ValueMissingAtTheEnd", argv_of({"run", "--job"}), K::MissingValue,
                  "a value is required for '--job <JOB>'"},
        ErrorCase{"OptionIsNeverAValue", argv_of({"run", "--job", "--file", "a"}), K::MissingValue,
                  "'--job <JOB>'"},
        ErrorCase{"NegativeNumberAsNextWord",
                  argv_of({"retention", "apply", "--manifest", "M", "--as-of-days-from-now", "-3"}),
                  K::MissingValue, "'--as-of-days-from-now=VALUE'"},
        ErrorCase{"IntegerOverflow", days("--as-of-days-from-now=9223372036854775808"),
                  K::InvalidValue, "too large for a signed 64-bit integer"},
        ErrorCase{"IntegerUnderflow", days("--as-of-days-from-now=-9223372036854775809"),
                  K::InvalidValue, "too small for a signed 64-bit integer"},
        ErrorCase{"IntegerWithSuffix", days("--as-of-days-from-now=12d"), K::InvalidValue,
                  "invalid value \"12d\""},
        ErrorCase{"IntegerEmpty", days("--as-of-days-from-now="), K::InvalidValue, "not a number"},
        ErrorCase{"IntegerSignAlone", days("--as-of-days-from-now=+"), K::InvalidValue,
                  "not a decimal integer"},
        ErrorCase{"IntegerDoubleSign", days("--as-of-days-from-now=+-1"), K::InvalidValue,
                  "not a decimal integer"},
        ErrorCase{"IntegerWithBlank", days("--as-of-days-from-now= 1"), K::InvalidValue,
                  "not a decimal integer"},
        ErrorCase{"FlagGivenTwice", restore_with({"--follow-chain", "--follow-chain"}),
                  K::RepeatedOption, "'--follow-chain' cannot be used more than once"},
        ErrorCase{"OptionGivenTwice", argv_of({"run", "--job", "J", "--job", "K", "--file", "a"}),
                  K::RepeatedOption, "'--job <JOB>' cannot be used more than once"},
        ErrorCase{"StateGivenTwiceAtOneLevel", argv_of({"--state", "a", "--state=b", "doctor"}),
                  K::RepeatedOption, "'--state <STATE>'"},
        ErrorCase{"ValueGivenToFlag", restore_with({"--follow-chain=yes"}), K::UnexpectedValue,
                  "unexpected value \"yes\" for '--follow-chain'"},
        ErrorCase{"ValueGivenToHelp", argv_of({"--help=x"}), K::UnexpectedValue, "\"x\""},
        ErrorCase{"EmptyState", argv_of({"--state=", "doctor"}), K::InvalidValue,
                  "a path must not be empty"},
        ErrorCase{"EmptyPathAsNextWord", argv_of({"trust", "list", "--store", ""}), K::InvalidValue,
                  "'--store <STORE>': a path must not be empty"},
        ErrorCase{"TextMustBeUtf8", argv_of({"verify", "--manifest", "M\xff"}), K::InvalidValue,
                  "invalid value \"M\xEF\xBF\xBD\" for '--manifest <MANIFEST>': not valid UTF-8"},
        ErrorCase{"EnumerationIsCaseSensitive", backup_type("Full"), K::InvalidValue,
                  "[possible values: full, incremental, differential, snapshot]"},
        ErrorCase{"EnumerationUpperCase", backup_type("FULL"), K::InvalidValue, "\"FULL\""},
        ErrorCase{"EnumerationHint", backup_type("ful"), K::InvalidValue,
                  "tip: a similar value exists: 'full'"},
        ErrorCase{"EnumerationNoPrefixMatch", backup_type("snap"), K::InvalidValue, "\"snap\""},
        ErrorCase{"EnumerationNotTrimmed", backup_type(" full"), K::InvalidValue, "\" full\""},
        ErrorCase{"EnumerationTrailingBlank", backup_type("full "), K::InvalidValue, "\"full \""},
        ErrorCase{"EnumerationEmpty", backup_type(""), K::InvalidValue, "invalid value \"\""},
        ErrorCase{"EnumerationNotUtf8", backup_type("f\xffll"), K::InvalidValue,
                  "invalid value \"f\xEF\xBF\xBDll\""},
        ErrorCase{"RetentionFileNameRefused",
                  argv_of({"job", "create", "--name", "n", "--target", "t", "--retention-class",
                           "privacy_sensitive"}),
                  K::InvalidValue, kRetentionList},
        ErrorCase{"LegalHoldFileNameRefused",
                  argv_of({"job", "create", "--name", "n", "--target", "t",
                           "--retention-class=legal_hold"}),
                  K::InvalidValue, "tip: a similar value exists: 'legal-hold'"},
        ErrorCase{"TargetTypeFileNameRefused",
                  argv_of({"target", "create", "--name", "n", "--type", "local_filesystem"}),
                  K::InvalidValue,
                  "[possible values: norvo-cloud, s3-compatible, local-filesystem, test-fixture]"},
        ErrorCase{"NorvoCloudFileNameRefused",
                  argv_of({"target", "create", "--name", "n", "--type", "norvo_cloud"}),
                  K::InvalidValue, "\"norvo_cloud\""},
        ErrorCase{"RestoreModeCaseSensitive", restore_with({"--mode", "Verify-Only"}),
                  K::InvalidValue,
                  "[possible values: verify-only, restore-to-staging, restore-in-place]"},
        ErrorCase{"SecretValueNeverEchoed",
                  argv_of({"ruleset", "keygen", "--out", "k", "--passphrase", "zq\xffzq"}),
                  K::InvalidValue, "'--passphrase <PASSPHRASE>': not valid UTF-8", "zq"},
        ErrorCase{"SecretFromEnvironmentNeverEchoed", argv_of({"ruleset", "keygen", "--out", "k"}),
                  K::InvalidValue, "(from NORVOBACKUP_RULESET_PASSPHRASE): not valid UTF-8",
                  "hunter", passphrase_env("hunter\xff")},
        ErrorCase{"ControlCharactersEscaped", argv_of({"\x1b[2Jx"}), K::UnknownSubcommand,
                  "\"\\u{1b}[2Jx\"", "\x1b"},
        ErrorCase{"HelpOfUnknownCommand", argv_of({"help", "tagret"}), K::UnknownSubcommand,
                  "Usage: zirirariduvudu help [COMMAND]..."},
        ErrorCase{"HelpPastALeaf", argv_of({"help", "doctor", "now"}), K::UnknownSubcommand,
                  "\"now\""},
        ErrorCase{"HelpWithUnknownOption", argv_of({"help", "--bogus"}), K::UnknownArgument,
                  "\"--bogus\""},
        ErrorCase{"ErrorBeforeHelpWins", argv_of({"--bogus", "-h"}), K::UnknownArgument,
                  "\"--bogus\""}),
    [](const auto& tc) { return std::string(tc.param.name); });

// One help or version request: the command path whose page is wanted and the form of that page.
// For version requests only the version line is checked.
struct AnswerCase {
  std::string_view name;
  std::vector<std::string> args;
  std::vector<std::string> command;  // empty with version: the version line
  HelpForm form = HelpForm::Full;
  bool version = false;
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class AnswersHelpTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswersHelpTest, WithTheRightPage) {
  const AnswerCase& c = GetParam();
  const ParseOutcome outcome = parse(c.args, Environment{});
  if (c.version) {
    ASSERT_TRUE(std::holds_alternative<VersionRequest>(outcome)) << describe(outcome);
    // The version text must be exactly the program name and its version, ending in a newline.
    EXPECT_EQ(std::get<VersionRequest>(outcome).text, "zirirariduvudu 0.1.0\n");
    return;
  }
  const HelpRequest* got = std::get_if<HelpRequest>(&outcome);
  ASSERT_NE(got, nullptr) << describe(outcome);
  // Only the path and the form are compared here; the page text itself is checked by the golden
  // transcripts.
  EXPECT_EQ(got->command, c.command);
  EXPECT_EQ(got->form, c.form);
}

// Cases: -h asks for the summary and --help for the full page. -h between a group and its
// subcommand asks for the group's page. Help after an error word still wins, and so does a missing
// required option. The help subcommand, at the root or inside a group, takes a path to the wanted
// page and always gives the full form. -V and --version work at the root, even after --state.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, AnswersHelpTest,
    ::testing::Values(
        AnswerCase{"ShortHelpAtRoot", argv_of({"-h"}), {}, HelpForm::Summary},
        AnswerCase{"LongHelpAtRoot", argv_of({"--help"}), {}},
        AnswerCase{
            "HelpOfSubcommand", argv_of({"target", "create", "--help"}), {"target", "create"}},
        AnswerCase{"HelpBetweenGroupAndSubcommand",
                   argv_of({"target", "-h", "create"}),
                   {"target"},
                   HelpForm::Summary},
        AnswerCase{
            "HelpBeforeErrors", argv_of({"run", "-h", "--bogus"}), {"run"}, HelpForm::Summary},
        AnswerCase{"HelpDespiteMissingOptions", argv_of({"restore", "--help"}), {"restore"}},
        AnswerCase{"HelpSubcommandAlone", argv_of({"help"}), {}},
        AnswerCase{
            "HelpSubcommandPath", argv_of({"help", "target", "create"}), {"target", "create"}},
        AnswerCase{"HelpSubcommandOfGroup", argv_of({"target", "help"}), {"target"}},
        AnswerCase{
            "HelpSubcommandOfGroupWithPath", argv_of({"job", "help", "enable"}), {"job", "enable"}},
        AnswerCase{"HelpOfTheHelpSubcommand", argv_of({"help", "help"}), {"help"}},
        AnswerCase{
            "HelpSubcommandAcceptsState", argv_of({"help", "--state", "s", "doctor"}), {"doctor"}},
        AnswerCase{"ShortVersion", argv_of({"-V"}), {}, HelpForm::Full, true},
        AnswerCase{"LongVersionAfterState",
                   argv_of({"--state", "s", "--version"}),
                   {},
                   HelpForm::Full,
                   true}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Walks the whole tree: each command, given a value for every required option, parses into the
// command of the same node. A disagreement between the grammar and the argument records would
// abort here rather than in a user's hands.
void expect_every_leaf_parses(const CommandSpec& node, std::vector<std::string> args) {
  // The root contributes no word of its own, since the argument vector already starts with the
  // program name.
  if (&node != &root_command()) args.emplace_back(node.name);
  // args is passed by value, so each branch extends its own copy with its path. Subcommands are
  // visited before this node's own check.
  for (const CommandSpec& sub : node.subcommands) expect_every_leaf_parses(sub, args);
  // A group is not a command by itself, so only leaves are parsed.
  if (node.is_group()) return;
  SCOPED_TRACE(std::string(node.name));
  for (const OptionSpec& option : node.options) {
    // Only options that parsing cannot do without get a value: required ones, repeatable ones
    // (which get one value here) and environment-backed ones, which must be typed because the
    // Environment below is empty.
    if (option.presence != Presence::Required && option.presence != Presence::Repeatable &&
        option.presence != Presence::Environment) {
      continue;
    }
    args.push_back("--" + std::string(option.name));
    // An enumeration gets the last value it lists, e.g. "--type test-fixture"; every other option
    // gets the placeholder "v".
    args.emplace_back(option.kind == ValueKind::Enumeration ? option.possible_values.back() : "v");
  }
  const ParseOutcome outcome = parse(args, Environment{});
  const Cli* got = std::get_if<Cli>(&outcome);
  ASSERT_NE(got, nullptr) << describe(outcome);
  // The variant's index must equal the index this node declares, and command_spec must map the
  // parsed record back to this very node, compared by address.
  EXPECT_EQ(got->command.index(), node.command);
  EXPECT_EQ(&command_spec(got->command), &node);
}

TEST(GrammarTest, EveryCommandParsesIntoItsOwnRecord) {
  // The walk starts from the program name as the first word, as cli_main's argument vectors do.
  expect_every_leaf_parses(root_command(), {"zirirariduvudu"});
}

TEST(GrammarTest, EachCommandSaysWhichStateItNeeds) {
  // Sampled commands across the StateNeed kinds: init creates the state, doctor accepts it missing
  // or empty, verify and restore only read it, target test also writes it, and the trust and
  // ruleset commands need no state at all.
  EXPECT_EQ(command_spec({InitArgs{}}).state, StateNeed::Create);
  EXPECT_EQ(command_spec({DoctorArgs{}}).state, StateNeed::ReadOrEmpty);
  EXPECT_EQ(command_spec({VerifyArgs{"M"}}).state, StateNeed::Read);
  EXPECT_EQ(command_spec({restore_args(RestoreMode::VerifyOnly, {}, false)}).state,
            StateNeed::Read);
  EXPECT_EQ(command_spec({TargetTestArgs{"T"}}).state, StateNeed::ReadWrite);
  EXPECT_EQ(command_spec({TrustListArgs{"s"}}).state, StateNeed::None);
  EXPECT_EQ(command_spec({RulesetKeygenArgs{"k", secret("p")}}).state, StateNeed::None);
}

}  // namespace
}  // namespace norvobackup::cli
