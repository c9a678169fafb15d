// Transcripts of the program run in process: help and version pages against golden files, and
// the streams and exit status of every kind of outcome. Set NORVO_UPDATE_GOLDEN=1 to rewrite the
// golden files from the current output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "cli_test_util.hpp"
#include "norvo/testing/test_util.hpp"
#include "norvobackup/cli/cli.hpp"

namespace norvobackup::cli {
namespace {

using testing::argv_of;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::passphrase_env;

// Everything one in-process run leaves behind: the exit status and the full text written to each
// stream.
struct Transcript {
  int status;
  std::string out;
  std::string err;
};

// Runs cli_main with string streams in place of the real standard output and error, so each stream
// can be compared exactly. The default Environment is empty, so no passphrase variable is visible
// unless a test passes one in.
Transcript run(const std::vector<std::string>& args, const Environment& env = {}) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = cli_main(args, env, out, err);
  return {status, out.str(), err.str()};
}

struct GoldenCase {
  std::string_view file;
  std::vector<std::string> args;
  // Makes gtest show only the golden file name for a failing case, not the whole argument vector.
  friend void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.file; }
};

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, PrintsTheGoldenTextOnStandardOutput) {
  const GoldenCase& c = GetParam();
  const Transcript t = run(c.args);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "");
  const std::filesystem::path golden = std::filesystem::path(NORVO_CLI_GOLDEN_DIR) / c.file;
  // With the variable set, the output is written first and then read back, so the comparison below
  // holds by construction and the run only refreshes the files.
  if (std::getenv("NORVO_UPDATE_GOLDEN") != nullptr) norvo::testing::write_file(golden, t.out);
  EXPECT_EQ(t.out, norvo::testing::read_file(golden));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, GoldenTest,
    ::testing::Values(GoldenCase{"root_help.txt", argv_of({"--help"})},
                      GoldenCase{"version.txt", argv_of({"-V"})},
                      GoldenCase{"help_target_create.txt", argv_of({"help", "target", "create"})},
                      GoldenCase{"restore_summary_help.txt", argv_of({"restore", "-h"})},
                      GoldenCase{"restore_full_help.txt", argv_of({"restore", "--help"})},
                      GoldenCase{"ruleset_sign_help.txt", argv_of({"ruleset", "sign", "--help"})},
                      GoldenCase{"target_help.txt", argv_of({"help", "target"})}),
    [](const auto& tc) {
      // The test name is the file name up to its first dot, e.g. "root_help.txt" gives
      // "root_help". The extension has to go because gtest names may not contain dots.
      std::string name(tc.param.file);
      return name.substr(0, name.find('.'));
    });

TEST(HelpTest, SummaryAndFullFormsDifferOnlyInTheLongPolicyRulesetText) {
  const std::string summary = run(argv_of({"restore", "-h"})).out;
  const std::string full = run(argv_of({"restore", "--help"})).out;
  // Both forms of the restore page hold this sentence. The summary ends it at a newline with no
  // period. The full form adds a period and a blank line, then the longer text.
  const std::string first = "The resulting `Decision` is the only thing the restore gate ever sees";
  EXPECT_THAT(summary, HasSubstr(first + "\n"));
  EXPECT_THAT(summary, Not(HasSubstr("Required, with no default.")));
  EXPECT_THAT(full, HasSubstr(first + ".\n\n"));
  EXPECT_THAT(full, HasSubstr("a quieter spelling of \"allowed\".\n"));
  // Every other page is the same in both forms.
  for (const auto& words :
       {argv_of({"-h"}), argv_of({"run", "-h"}), argv_of({"job", "create", "-h"})}) {
    std::vector<std::string> long_form = words;
    // Only the last word changes, from -h to --help, so the two runs differ in the help form
    // alone.
    long_form.back() = "--help";
    EXPECT_EQ(run(words).out, run(long_form).out);
  }
}

TEST(HelpTest, NamesThePassphraseVariableButNeverItsValue) {
  const Transcript unset = run(argv_of({"ruleset", "keygen", "--help"}));
  // With an empty Environment the page marks the variable as not set.
  EXPECT_THAT(unset.out, HasSubstr("[env: NORVOBACKUP_RULESET_PASSPHRASE (not set)]"));

  const Transcript set =
      run(argv_of({"ruleset", "keygen", "--help"}), passphrase_env("correct horse"));
  EXPECT_THAT(set.out, HasSubstr("[env: NORVOBACKUP_RULESET_PASSPHRASE (set; value not shown)]"));
  EXPECT_THAT(set.out, Not(HasSubstr("correct horse")));
  // The page reached through the help subcommand is checked too, with another value, so a leak
  // along that path is also caught.
  const Transcript sign = run(argv_of({"help", "ruleset", "sign"}), passphrase_env("horse"));
  EXPECT_THAT(sign.out, Not(HasSubstr("horse")));
}

TEST(HelpTest, BareGroupPrintsOnStandardErrorWhatHelpPrintsOnStandardOutput) {
  for (std::string_view group : {"target", "job", "retention", "ruleset", "trust"}) {
    SCOPED_TRACE(std::string(group));
    // A group given without a subcommand is a usage failure: status 2, nothing on standard output,
    // and the group's help page on standard error.
    const Transcript bare = run(argv_of({group}));
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    const Transcript help = run(argv_of({"help", group}));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The bare form must print, byte for byte, the same page the help subcommand prints, only on
    // the other stream.
    EXPECT_EQ(bare.err, help.out);
  }
}

TEST(CliMainTest, NoArgumentsPrintsRootHelpOnStandardErrorAndTouchesNothing) {
  const norvo::testing::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // The run happens in an empty temporary directory, so the last check can see whether any file,
  // such as a default state file, was created.
  std::filesystem::current_path(dir.path());
  const Transcript t = run(argv_of({}));
  // The working directory is restored right after the run and before any check, so later tests in
  // the same process resolve relative paths as before.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(t.status, 2);
  EXPECT_EQ(t.out, "");
  // The error stream must match the root summary page that -h prints, not the full page.
  EXPECT_EQ(t.err, run(argv_of({"-h"})).out);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CliMainTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
  const Transcript t = run(argv_of({"run", "--job", "J"}));
  EXPECT_EQ(t.status, 2);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err,
            "error: the following required arguments were not provided:\n"
            "  --file <FILES>\n"
            "\n"
            "Usage: zirirariduvudu run [OPTIONS] --job <JOB> --file <FILES>\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CliMainTest, MisspeltCommandReportReadsWell) {
  const Transcript t = run(argv_of({"verfy", "--manifest", "M"}));
  EXPECT_EQ(t.status, 2);
  EXPECT_EQ(t.err,
            "error: unrecognized subcommand \"verfy\"\n"
            "\n"
            "  tip: a similar subcommand exists: 'verify'\n"
            "\n"
            "Usage: zirirariduvudu [OPTIONS] <COMMAND>\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CliMainTest, AParsedCommandFailsWithOneErrorLineAndStatusOne) {
  const Transcript t = run(argv_of({"doctor", "--state", "/"}));
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  // The line parses, so this failure comes from running the command, which tries to read "/" as
  // its state file. Run failures give status 1 and a single "error:" line; usage errors give
  // status 2.
  EXPECT_EQ(t.err, "error: failed to read /: Is a directory (os error 21)\n");
}

TEST(CliMainTest, VersionOnStandardOutput) {
  const Transcript t = run(argv_of({"--version"}));
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out, "zirirariduvudu 0.1.0\n");
  EXPECT_EQ(t.err, "");
}

}  // namespace
}  // namespace norvobackup::cli
