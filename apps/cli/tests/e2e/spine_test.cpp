// The program as a whole: dispatch and exit statuses, `init`, `doctor` and the state file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "support/state_fixture.hpp"

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;

// Builds the expected `doctor` output for the given path and initialised flag. The one `counts`
// value fills the targets, jobs, runs, manifests and objects rows, and the snapshots row takes its
// own text. With the defaults every row reads 0 and snapshots reads "0 (0 restorable, 0 deleted)".
std::string doctor_lines(std::string_view path, std::string_view initialised,
                         std::string_view counts = "0",
                         std::string_view snapshots = "0 (0 restorable, 0 deleted)") {
  // One copy of `counts`, reused for all five count rows.
  const std::string c(counts);
  return "zirirariduvudu doctor \u2014 " + std::string(path) + "\n" +
         "  initialised:  " + std::string(initialised) + "\n" + "  targets:      " + c + "\n" +
         "  jobs:         " + c + "\n" + "  runs:         " + c + "\n" + "  manifests:    " + c +
         "\n" + "  snapshots:    " + std::string(snapshots) + "\n" + "  objects:      " + c + "\n" +
         "  (doctor reads no key material)\n";
}

// Returns the permission bits, setuid, setgid and sticky included, masked with 07777. A failed
// stat marks the test failed and then yields 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Gives these tests their own suite name; it adds nothing to ProgramTest.
class SpineTest : public ProgramTest {};

TEST_F(SpineTest, DoctorOnNothingReportsAnEmptyStateAndCreatesNothing) {
  // The state's parent directories do not exist either, so the emptiness check below proves
  // `doctor` made neither them nor the file.
  set_state_path(path("sub/dir/state.json"));
  const Transcript t = run({"doctor"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out, doctor_lines(state_path().string(), "false"));
  EXPECT_EQ(t.err, "");
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(SpineTest, DoctorShowsTheStatePathAsTypedAndTheDefaultWithoutOption) {
  // Without `--state` the default relative path is shown exactly as written, resolved from the
  // working directory `dir()`.
  const Transcript t = run({"doctor"}, {.cwd = dir()}, /*with_state=*/false);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out, doctor_lines(".norvobackup/state.json", "false"));
  // The path is echoed unnormalised: "./x/../s.json" is not folded to "./s.json".
  const Transcript typed = run({"--state", "./x/../s.json", "doctor"}, {.cwd = dir()}, false);
  EXPECT_EQ(typed.out, doctor_lines("./x/../s.json", "false"));
  EXPECT_TRUE(fs::is_empty(dir()));
}

// An empty object and an array of five nulls both load as an uninitialised state with every count
// at zero.
TEST_F(SpineTest, DoctorOnAnEmptyObjectAndOnFiveNulls) {
  write_file(state_path(), "{}");
  EXPECT_EQ(run({"doctor"}).out, doctor_lines(state_path().string(), "false"));
  write_file(state_path(), " [null,null,null,null,null]\n");
  EXPECT_EQ(run({"doctor"}).out, doctor_lines(state_path().string(), "false"));
}

// The fixture holds three snapshots, one of them deleted, with objects kept in the state. Expected
// rows: 1 target, 1 job, 3 runs, 3 manifests, 3 snapshots split as 2 restorable plus 1 deleted,
// and 3 objects.
TEST_F(SpineTest, DoctorCountsRecordsAndTellsDeletedSnapshotsApart) {
  ASSERT_TRUE(testing::save_state(
      testing::make_state({.snapshots = 3, .objects_in_state = true, .deleted = 1}), state_path()));
  const std::string before = read_file(state_path());
  const Transcript t = run({"doctor"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out, "zirirariduvudu doctor \u2014 " + state_path().string() + "\n" +
                       "  initialised:  true\n"
                       "  targets:      1\n"
                       "  jobs:         1\n"
                       "  runs:         3\n"
                       "  manifests:    3\n"
                       "  snapshots:    3 (2 restorable, 1 deleted)\n"
                       "  objects:      3\n"
                       "  (doctor reads no key material)\n");
  // Read-only: the file is untouched and no lock file appears.
  EXPECT_EQ(read_file(state_path()), before);
  // The lock file's name is the state file's name with ".lock" added.
  EXPECT_FALSE(fs::exists(path("state.json.lock")));
}

TEST_F(SpineTest, DoctorFailsOnADirectoryAndOnACorruptFileWithNothingPrinted) {
  // A directory where the state file should be is a read error: status 1 and nothing on standard
  // output.
  fs::create_directory(state_path());
  Transcript t = run({"doctor"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err,
            "error: failed to read " + state_path().string() + ": Is a directory (os error 21)\n");
  fs::remove(state_path());
  // An empty file counts as present but corrupt, unlike a missing file, which reads as
  // uninitialised.
  write_file(state_path(), "");
  t = run({"doctor"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "error: state file is corrupt: EOF while parsing a value at line 1 column 0\n");
}

// Members the state does not know are skipped, but count towards the nesting limit of 128
// levels like everything else in the file.
TEST_F(SpineTest, DoctorRefusesAStateNested128LevelsDeepInASkippedMember) {
  const auto nested = [](std::size_t depth) {
    return "{\n  \"x\": " + std::string(depth, '[') + std::string(depth, ']') + "\n}";
  };
  write_file(state_path(), nested(126));
  Transcript t = run({"doctor"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, doctor_lines(state_path().string(), "false"));
  write_file(state_path(), nested(127));
  t = run({"doctor"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "error: state file is corrupt: recursion limit exceeded at line 2 column 134\n");
  // A far deeper file fails at the same column, so parsing stops at the first bracket past the
  // limit whatever follows.
  write_file(state_path(), nested(200'000));
  EXPECT_EQ(run({"doctor"}).err,
            "error: state file is corrupt: recursion limit exceeded at line 2 column 134\n");
}

TEST_F(SpineTest, InitPrintsSevenLinesAndSavesWhatItPrinted) {
  // Neither `a` nor `b` exists yet; `init` must create both.
  set_state_path(path("a/b/state.json"));
  const Transcript t = run({"init"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(
      mask(t.out),
      "NorvoBackup control plane initialised at " + state_path().string() +
          "\n"
          "  tenant:      <uuid>\n"
          "  workspace:   <uuid>\n"
          "  master key:  <key>\n"
          "\n"
          "SAVE THAT KEY. It is the only thing `restore` will ever accept as proof you may "
          "decrypt this tenant's backups \u2014 it is not stored anywhere `restore` reads from, "
          "and there is no account, password, or admin override that substitutes for it.\n"
          "If it is lost, every backup made under this master key is permanently unreadable. "
          "That is not a bug: a backup system that could recover your data without your key "
          "would not be end-to-end encrypted. See STATUS.md's key-custody section.\n");

  std::smatch m;
  // Captures the three printed values so they can be matched against the saved file, proving
  // `init` saved what it printed.
  ASSERT_TRUE(std::regex_search(t.out, m,
                                std::regex("tenant:      (\\S+)\n  workspace:   (\\S+)\n  "
                                           "master key:  (\\S+)\n")));
  const std::string saved = read_file(state_path());
  EXPECT_NE(saved.find("\"tenant_id\": \"" + m[1].str() + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"workspace_id\": \"" + m[2].str() + "\""), std::string::npos);
  EXPECT_NE(saved.find("\"master_key_hex\": \"" + m[3].str() + "\""), std::string::npos);
  // The signing seed is saved but never printed; it is 64 lowercase hex characters.
  EXPECT_TRUE(std::regex_search(saved, std::regex("\"signing_seed_hex\": \"[0-9a-f]{64}\"")));
  EXPECT_TRUE(std::regex_search(
      saved, std::regex("\"master_key_id\": \"[0-9a-f-]{36}\",\n  \"targets\": \\{\\},")));
  // The file ends on the closing brace with no trailing newline, after an empty `objects`.
  EXPECT_TRUE(saved.ends_with("\n  \"objects\": {}\n}"));

  // Only the owner may read the keys; directories made for the state are the owner's alone.
  EXPECT_EQ(mode_of(state_path()), 0600u);
  // Both directories created for the state are 0700, as is the outer one.
  EXPECT_EQ(mode_of(path("a/b")), 0700u);
  EXPECT_EQ(mode_of(path("a")), 0700u);

  // Once initialised, `doctor` reports true while every count is still zero.
  EXPECT_EQ(run({"doctor"}).out, doctor_lines(state_path().string(), "true"));
}

TEST_F(SpineTest, InitTwiceRefusesAndLeavesTheFileByteForByte) {
  ASSERT_EQ(run({"init"}).status, 0);
  const std::string before = read_file(state_path());
  // The second `init` fails with status 1 and leaves the first one's file byte for byte.
  const Transcript t = run({"init"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "error: already initialised at " + state_path().string() +
                       "; delete it first if you really want to start over (doing so orphans "
                       "every backup already recorded there)\n");
  EXPECT_EQ(read_file(state_path()), before);
}

TEST_F(SpineTest, InitRefusesADirectoryAndReportsAFailedSaveWithNothingPrinted) {
  // A directory at the state path is refused by `init` too.
  fs::create_directory(state_path());
  EXPECT_EQ(run({"init"}).status, 1);

  write_file(path("file"), "x");
  // A regular file stands where a parent directory must go. Creating it fails with "File exists",
  // and the error names that component rather than the state file.
  set_state_path(path("file/state.json"));
  const Transcript t = run({"init"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err,
            "error: failed to create " + path("file").string() + ": File exists (os error 17)\n");
}

TEST_F(SpineTest, BareGroupCommandPrintsItsHelpOnStandardErrorWithStatusTwo) {
  // A group name without a subcommand exits with status 2 and prints usage on standard error only.
  const Transcript t = run({"target"}, {}, /*with_state=*/false);
  EXPECT_EQ(t.status, 2);
  EXPECT_EQ(t.out, "");
  EXPECT_NE(t.err.find("Usage: zirirariduvudu target"), std::string::npos) << t.err;
}

// Every command that loads the state meets it before anything of its own: without a state file
// each fails with the state's message even when its arguments are malformed, and leaves nothing
// behind (no lock file either).
TEST_F(SpineTest, CommandsThatLoadTheStateReportAMissingFileBeforeTheirArguments) {
  // Each command's arguments are malformed (a name with a space, values that are not ids), yet the
  // missing-state error is what each must report.
  const std::vector<std::vector<std::string>> commands = {
      {"target", "create", "--name", "BAD NAME", "--type", "local-filesystem"},
      {"target", "test", "--target", "not-an-id"},
      {"target", "disable", "--target", "not-an-id"},
      {"job", "create", "--name", "BAD NAME", "--target", "not-an-id"},
      {"job", "disable", "--job", "not-an-id"},
      {"job", "enable", "--job", "not-an-id"},
      {"run", "--job", "not-an-id", "--file", "missing"},
      {"verify", "--manifest", "not-an-id"},
      {"restore", "--manifest", "not-an-id", "--master-key", "zz", "--policy-ruleset", "p",
       "--trust-store", "t"},
      {"retention", "apply", "--manifest", "not-an-id"},
      {"retention", "release-hold", "--manifest", "not-an-id", "--confirm"},
      {"debug-tamper-object", "--object", "not-an-id"},
  };
  for (const auto& command : commands) {
    // The first two words are enough to tell the commands apart in a failure trace.
    SCOPED_TRACE(command[0] + " " + command[1]);
    const Transcript t = run(command);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "error: no state file at " + state_path().string() +
                         "; run `zirirariduvudu init` first\n");
  }
  // No command left a lock file or any directory behind.
  EXPECT_TRUE(fs::is_empty(dir()));
}

// `ruleset` and `trust` never touch the state file: a corrupt one is not even read.
TEST_F(SpineTest, RulesetAndTrustIgnoreTheStateFile) {
  // "{" is corrupt, so any command that parsed the state would fail.
  write_file(state_path(), "{");
  // A trust store that does not exist lists as empty rather than as an error.
  const Transcript list = run({"trust", "list", "--store", path("trust.json").string()});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "trust store " + path("trust.json").string() +
                          " has no trusted signers \u2014 every ruleset will be refused\n");
  const Transcript sign =
      run({"ruleset", "sign", "--input", path("missing.json").string(), "--signing-key",
           path("key.json").string(), "--passphrase", "p", "--out", path("out.json").string()});
  // `ruleset sign` fails only on its own missing input file, never on the state.
  EXPECT_EQ(sign.status, 1);
  EXPECT_EQ(sign.err, "error: reading " + path("missing.json").string() +
                          ": No such file or directory (os error 2)\n");
  // The corrupt state is left unchanged, and no lock file is made for it.
  EXPECT_EQ(read_file(state_path()), "{");
  EXPECT_FALSE(fs::exists(path("state.json.lock")));
}

}  // namespace
}  // namespace norvobackup::cli::e2e
