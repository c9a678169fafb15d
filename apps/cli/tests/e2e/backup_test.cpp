// The backup road through the built program: targets, jobs, run, verify, retention and the
// tamper command, each checked by what a user sees (standard output, standard error, the exit
// status) and by what is left on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup_fixture.hpp"
#include "norvo/base/parallel.hpp"

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Text form of an identifier as the program prints it: a lower-case version-4 UUID, 36 characters
// with hyphens after the 8th, 12th, 16th and 20th. Its version digit is always 4 and its variant
// digit is one of 8, 9, a or b. Upper-case input is accepted elsewhere, but output is expected in
// this form only.
constexpr const char* kId = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

std::string literal(std::string_view text) {
  // Regex matching `text` exactly.
  std::string out;
  for (char c : text) {
    // Every regex metacharacter gets a backslash in front of it, so that literal("a.b") gives
    // "a\.b". Characters outside this set, such as '-', ' ' and '/', stand for themselves outside
    // a bracket expression and are copied as they are.
    if (std::string_view("()[].*+?|\\{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The result is meant for MatchesRegex, which must match the whole string, not just part of it, so
// every expected line and newline has to be spelled out.
std::string re(std::string_view text) {
  // Regex of `text` with each "ID" standing for one identifier. Only for fixed text: a path
  // (the temporary directory's random name may hold "ID") goes through literal().
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Any two-character "ID" is replaced wherever it occurs, even inside a longer word. For
    // example, re("run ID ok") gives "run " + kId + " ok".
    if (text.substr(i, 2) == "ID") {
      out += kId;
      // This skips the 'D' of the pair that was just replaced; the loop's own ++i then moves on
      // past it.
      ++i;
    } else {
      // Every other character goes through literal() one at a time, so a '.' or '{' in the fixed
      // text only matches itself.
      out += literal(text.substr(i, 1));
    }
  }
  return out;
}

// ---- targets -----------------------------------------------------------------------------

TEST_F(BackupFixture, TargetCreateTestAndDisableALocalDirectory) {
  init();
  const fs::path dir = tmp() / "a" / "b" / "objects";
  auto created = cli({"target", "create", "--name", "primary", "--type", "local-filesystem",
                      "--path", dir.string()});
  ASSERT_EQ(created.status, 0) << created.err;
  // The id is matched as a pattern, and the path is matched literally through literal(), because a
  // random temporary directory name might contain "ID".
  EXPECT_THAT(created.out, MatchesRegex(re("created target ID\n  type:   LocalFilesystem\n"
                                           "  status: Active\n  health: Unknown\n  path:   ") +
                                        literal(dir.string() + "\n")));
  const std::string id = after(created.out, "created target ");
  EXPECT_FALSE(fs::exists(dir)) << "creating a target touches no directory";

  // The id in upper case and braces finds the target; the line shows it in its usual form.
  auto tested = cli({"target", "test", "--target", "{" + upper(id) + "}"});
  ASSERT_EQ(tested.status, 0) << tested.err;
  EXPECT_EQ(tested.out, "target " + id + " tested: Healthy (wrote a probe object to " +
                            dir.string() + ", read it back byte-identical, removed it)\n");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir)) << "the probe file is removed";
  // A successful test is persisted: the target's health in the state file changes from its initial
  // Unknown to healthy.
  EXPECT_THAT(state_text(), HasSubstr("\"health\": \"healthy\""));

  auto disabled = cli({"target", "disable", "--target", id});
  ASSERT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "target " + id + " disabled\n");
  EXPECT_THAT(state_text(), HasSubstr("\"status\": \"disabled\""));
  // Disabling sets the status and also records a disabled_at member in the state.
  EXPECT_THAT(state_text(), HasSubstr("\"disabled_at\""));
}

TEST_F(BackupFixture, TargetCreateRefusalsInTheirOrder) {
  // Not initialised comes first, before the missing path and the bad name.
  write_state("{}");
  auto bare = cli({"target", "create", "--name", "Bad", "--type", "local-filesystem"});
  EXPECT_EQ(bare.err, "error: control plane not initialised; run `zirirariduvudu init` first\n");

  // This removes the uninitialised state so that init() can create a real one for the cases below.
  fs::remove(state_path());
  init();
  const std::string before = state_text();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each case breaks one rule and is expected to report exactly that rule. The first case also has
  // an invalid name, but the missing --path is what gets reported, so the path check for
  // local-filesystem comes before name validation.
  const std::vector<Case> cases = {
      {{"--name", "Bad", "--type", "local-filesystem"},
       "a local-filesystem target requires --path <directory>"},
      {{"--name", "Bad", "--type", "test-fixture"},
       "invalid Slug identifier: may contain only lowercase ASCII letters, digits and hyphens"},
      {{"--name", std::string(65, 'a'), "--type", "test-fixture"},
       "invalid Slug identifier: must be at most 64 bytes, got 65"},
      {{"--name=-a", "--type", "test-fixture"},
       "invalid Slug identifier: must not start or end with a hyphen"},
      {{"--name", "a--b", "--type", "test-fixture"},
       "invalid Slug identifier: must not contain consecutive hyphens"},
      {{"--name", "", "--type", "test-fixture"}, "invalid Slug identifier: must not be empty"},
  };
  // SCOPED_TRACE labels any failure with the expected message, so a failing case can be told apart
  // from the others in the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args{"target", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = cli(args);
    // Every refusal exits with status 1, writes nothing to standard output, and prints exactly one
    // "error: " line on standard error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
  }
  EXPECT_EQ(state_text(), before);
}

TEST_F(BackupFixture, TargetTestOfAFileSavesUnhealthyThenFails) {
  init();
  const fs::path file = tmp() / "plain-file";
  // An ordinary file takes the place of the target directory, so a test cannot create the
  // directory at that path.
  write(file, "x");
  const std::string id = target("local-filesystem", file);
  auto r = cli({"target", "test", "--target", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: target " + id + " tested: Unhealthy — " + file.string() +
                                ": failed to create target directory at " + file.string() + ": "));
  // A failed test still saves its verdict: the health becomes unhealthy, even though the command
  // exits 1.
  EXPECT_THAT(state_text(), HasSubstr("\"health\": \"unhealthy\""));

  // Once the path is a directory the same target tests healthy again.
  fs::remove(file);
  EXPECT_EQ(cli({"target", "test", "--target", id}).status, 0);
  EXPECT_THAT(state_text(), HasSubstr("\"health\": \"healthy\""));
}

TEST_F(BackupFixture, TargetTestRefusesRemoteKindsAndKeepsTheStateFile) {
  init();
  // Each pair is a type name as given to --type and its name as printed in the error.
  for (const auto& [type, shown] : std::vector<std::pair<std::string, std::string>>{
           {"norvo-cloud", "NorvoCloud"}, {"s3-compatible", "S3Compatible"}}) {
    const std::string id = target(type);
    const std::string before = state_text();
    auto r = cli({"target", "test", "--target", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + shown +
                         " connectivity testing is not implemented in this build (no real "
                         "storage-adapter client — see STATUS.md); only test-fixture and "
                         "local-filesystem targets can be tested honestly here\n");
    // Unlike the failing local test, this refusal writes nothing to the state, not even a health
    // value.
    EXPECT_EQ(state_text(), before);
  }
}

TEST_F(BackupFixture, FixtureTargetTestsHealthyWithoutTouchingItsPath) {
  init();
  const fs::path dir = tmp() / "never-made";
  auto created =
      cli({"target", "create", "--name", "fx", "--type", "test-fixture", "--path", dir.string()});
  ASSERT_EQ(created.status, 0);
  EXPECT_THAT(created.out, HasSubstr("  type:   TestFixture\n"));
  EXPECT_THAT(created.out, HasSubstr("  path:   " + dir.string() + "\n"));
  const std::string id = after(created.out, "created target ");
  auto r = cli({"target", "test", "--target", id});
  EXPECT_EQ(r.out, "target " + id +
                       " tested: Healthy (deterministic in-memory fixture — nothing external to "
                       "reach)\n");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(BackupFixture, UnknownAndMalformedTargetIds) {
  init();
  const std::string before = state_text();
  // This id is well formed, so it gets past parsing, but the newly initialised state has no target
  // with that id.
  auto unknown = cli({"target", "disable", "--target", "00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(unknown.err, "error: unknown target 00000000-0000-4000-8000-000000000000\n");
  auto malformed = cli({"target", "test", "--target", "nope"});
  // A malformed id fails while it is parsed, before any lookup. The reason that follows the prefix
  // is not compared.
  EXPECT_THAT(malformed.err, StartsWith("error: invalid BackupTargetId identifier: "));
  EXPECT_EQ(state_text(), before);
}

// ---- jobs ----------------------------------------------------------------------------------

TEST_F(BackupFixture, JobCreateDisableAndEnable) {
  init();
  const std::string tid = target("test-fixture");
  // The target id is given in upper case. The printed target line is expected in the lower-case
  // form, which is the form target() returned.
  auto created = cli({"job", "create", "--name", "nightly", "--target", upper(tid)});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_THAT(created.out, MatchesRegex(re("created job ID\n  target:          " + tid +
                                           "\n  backup type:     Full\n"
                                           "  retention class: operational\n")));
  // A second job with the same name is accepted. The hyphenated retention class from the command
  // line appears with an underscore in both the output and the state.
  auto other = cli({"job", "create", "--name", "nightly", "--target", tid, "--backup-type",
                    "incremental", "--retention-class", "privacy-sensitive"});
  EXPECT_THAT(other.out, HasSubstr("  backup type:     Incremental\n"
                                   "  retention class: privacy_sensitive\n"));
  EXPECT_THAT(state_text(), HasSubstr("\"retention_class\": \"privacy_sensitive\""));

  const std::string jid = after(created.out, "created job ");
  auto off = cli({"job", "disable", "--job", jid});
  EXPECT_EQ(off.out, "job " + jid + " enabled = false\n");
  EXPECT_THAT(state_text(), HasSubstr("\"disabled_at\""));
  auto on = cli({"job", "enable", "--job", jid});
  EXPECT_EQ(on.out, "job " + jid + " enabled = true\n");
  EXPECT_THAT(state_text(), Not(HasSubstr("\"disabled_at\"")));
}

TEST_F(BackupFixture, JobCreateReportsAnUnknownTargetBeforeABadName) {
  init();
  // The name "BAD" would fail validation, but the unknown target is the error that gets reported.
  auto r =
      cli({"job", "create", "--name", "BAD", "--target", "00000000-0000-4000-8000-000000000001"});
  EXPECT_EQ(r.err, "error: unknown target 00000000-0000-4000-8000-000000000001\n");
  auto j = cli({"job", "enable", "--job", "xyz"});
  EXPECT_THAT(j.err, StartsWith("error: invalid BackupJobId identifier: "));
}

// ---- run and verify ------------------------------------------------------------------------

TEST_F(BackupFixture, RunToALocalDirectoryThenVerify) {
  init();
  const fs::path dir = tmp() / "objects";
  // A `job` declared in this scope already refers to the new local variable inside its own
  // initialiser, so the fixture member has to be called as this->job.
  const std::string job = this->job(target("local-filesystem", dir));
  write(tmp() / "one.txt", "first file");
  write(tmp() / "two.txt", "second file, a little longer");
  auto r = cli({"run", "--job", job, "--file", (tmp() / "one.txt").string(), "--file",
                (tmp() / "two.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out,
              MatchesRegex(re("run ID succeeded\n  manifest:       ID\n  objects:        2\n"
                              "  bytes written:  70\n  retention:      operational\n"
                              "  audit: {\"event_id\":\"ID\",\"tenant_id\":\"ID\",") +
                           ".*" + re("\n  stored:         2 object(s) durably on disk at ") +
                           literal(dir.string() + " (not in " + state_path().string() + ")\n")));
  // line_starting picks out the audit line so that it can be checked on its own, with every member
  // and its order spelled out.
  const std::string audit = line_starting(r.out, "  audit: ");
  EXPECT_THAT(audit,
              MatchesRegex(re("  audit: {\"event_id\":\"ID\",\"tenant_id\":\"ID\",\"workspace_id\":"
                              "\"ID\",\"product_id\":\"norvobackup\",\"actor\":{\"actor_type\":"
                              "\"service\",\"actor_id\":\"norvobackup-worker\"},\"target\":{"
                              "\"target_type\":\"backup_job\",\"target_id\":\"" +
                              job +
                              "\"},\"action\":\"backup.run.completed\",\"result\":\"success\","
                              "\"severity\":\"info\",\"category\":\"backup\",\"occurred_at\":\"") +
                           "[-0-9T:]+Z" + re("\",\"retention_class\":\"operational\"}")));
  EXPECT_EQ(count_files(dir), 2);
  EXPECT_THAT(state_text(), HasSubstr("\"objects\": {}"));

  const std::string manifest = after(r.out, "  manifest:       ");
  // The manifest id is also accepted in upper case. The verification line shows the byte total of
  // 70 again.
  auto v = cli({"verify", "--manifest", upper(manifest)});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "verification of " + manifest +
                       ": Passed\n  chunks checked: 2\n  bytes checked:  70\n");
}

TEST_F(BackupFixture, IncrementalWithoutPredecessorLeavesTheStateByteIdentical) {
  init();
  const std::string tid = target("local-filesystem", tmp() / "objects");
  const std::string job = this->job(tid, "incremental");
  write(tmp() / "f", "data");
  const std::string before = state_text();
  auto r = cli({"run", "--job", job, "--file", (tmp() / "f").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: failed to build or sign the backup manifest\n");
  EXPECT_EQ(state_text(), before);
  // The object directory was never created, so the manifest is refused before any object is
  // stored.
  EXPECT_FALSE(fs::exists(tmp() / "objects"));
}

TEST_F(BackupFixture, FullThenIncrementalOnIt) {
  init();
  const std::string tid = target("local-filesystem", tmp() / "objects");
  write(tmp() / "f", "data");
  const std::string full = run_job(this->job(tid), {tmp() / "f"});
  const std::string inc_job = this->job(tid, "incremental");
  auto r = cli(
      {"run", "--job", inc_job, "--file", (tmp() / "f").string(), "--predecessor", upper(full)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(
      r.out, HasSubstr("  retention:      operational\n  predecessor:    " + full + "\n  audit: "));
  const std::string inc = after(r.out, "  manifest:       ");
  EXPECT_EQ(cli({"verify", "--manifest", inc}).status, 0);
  // The incremental manifest's predecessor link is persisted in the state.
  EXPECT_THAT(state_text(), HasSubstr("\"predecessor\": \"" + full + "\""));
}

TEST_F(BackupFixture, RunChecksInTheirOrder) {
  init();
  const std::string tid = target("test-fixture");
  const std::string job = this->job(tid);
  // The file named here never exists, so any read of it fails. The first and last runs below still
  // report something else, which shows those checks come before reading.
  const std::string missing = (tmp() / "missing").string();
  const std::string before = state_text();

  // An unknown predecessor is reported before any file is read.
  auto pred = cli({"run", "--job", job, "--file", missing, "--predecessor",
                   "00000000-0000-4000-8000-000000000002"});
  // The unknown predecessor is reported even though the file cannot be read, so the predecessor
  // lookup happens before any file is opened.
  EXPECT_EQ(pred.err, "error: unknown predecessor manifest 00000000-0000-4000-8000-000000000002\n");
  auto unreadable = cli({"run", "--job", job, "--file", missing});
  EXPECT_THAT(unreadable.err, StartsWith("error: failed to read " + missing + ": "));
  auto directory = cli({"run", "--job", job, "--file", tmp().string()});
  // A directory given as --file fails in the same read step as a missing file and gets the same
  // message prefix.
  EXPECT_THAT(directory.err, StartsWith("error: failed to read " + tmp().string() + ": "));
  auto unknown = cli({"run", "--job", "00000000-0000-4000-8000-000000000003", "--file", missing});
  // An unknown job is reported in place of the unreadable file, so the job is looked up before any
  // file is read.
  EXPECT_EQ(unknown.err, "error: unknown job 00000000-0000-4000-8000-000000000003\n");

  // A disabled job on a disabled target: the job is reported first.
  write(tmp() / "f", "data");
  ASSERT_EQ(cli({"target", "disable", "--target", tid}).status, 0);
  auto target_off = cli({"run", "--job", job, "--file", (tmp() / "f").string()});
  // The file is readable and the job is enabled here, so the disabled target is the only thing
  // blocking the run.
  EXPECT_EQ(target_off.err, "error: target " + tid + " is disabled and cannot run backups\n");
  ASSERT_EQ(cli({"job", "disable", "--job", job}).status, 0);
  auto both_off = cli({"run", "--job", job, "--file", (tmp() / "f").string()});
  // Now the job and its target are both disabled, and only the job is named. The job's own check
  // comes first.
  EXPECT_EQ(both_off.err, "error: job " + job + " is disabled\n");
  EXPECT_EQ(both_off.out, "");
}

TEST_F(BackupFixture, VerifyLeavesMissingObjectsOutAndStopsAtTheFirstUnreadableOne) {
  init();
  const fs::path dir = tmp() / "objects";
  const std::string job = this->job(target("local-filesystem", dir));
  std::vector<fs::path> files;
  for (const char* name : {"a", "b", "c"}) {
    files.push_back(tmp() / name);
    write(files.back(), std::string("content of ") + name);
  }
  const std::string manifest = run_job(job, files);
  // The object ids in manifest order: the only ones the state names.
  std::vector<std::string> ids;
  const std::string state = state_text();
  for (auto at = state.find("\"object_id\": \""); at != std::string::npos;
       at = state.find("\"object_id\": \"", at + 1)) {
    // Skipping 14 characters passes over the `"object_id": "` text, which is 14 characters long
    // including its quotes, colon and space. The next 36 characters are exactly one id in kId
    // form.
    ids.push_back(state.substr(at + 14, 36));
  }
  ASSERT_EQ(ids.size(), 3u);
  // Object files are named with the object id plus the .norvoobj extension, directly inside the
  // target directory.
  const auto object_file = [&](std::size_t i) { return dir / (ids[i] + ".norvoobj"); };

  // The three objects are damaged in three different ways. Object 0 is removed, object 2 is
  // emptied, and object 1 is turned into a directory, which cannot be read.
  fs::remove(object_file(0));
  write(object_file(2), "");
  fs::remove(object_file(1));
  fs::create_directory(object_file(1));
  auto v = cli({"verify", "--manifest", manifest});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out, "");
  // The missing object 0 is passed over without an error. Object 1, which cannot be read, stops
  // verification with a storage error, and the corrupt object 2 is never reached.
  EXPECT_EQ(v.err, "error: storage error reading object " + ids[1] + ": failed to read object at " +
                       object_file(1).string() + ": Is a directory (os error 21)\n");

  fs::remove(object_file(1));
  v = cli({"verify", "--manifest", manifest});
  // With object 1 now missing as well, reading stops at the corrupt object 2. Emptied bytes are
  // reported as not decoding as a stored object.
  EXPECT_EQ(v.err, "error: storage error reading object " + ids[2] + ": object " + ids[2] +
                       " is corrupt on this target: stored bytes do not decode as a stored "
                       "object\n");

  fs::remove(object_file(2));
  v = cli({"verify", "--manifest", manifest});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err, "");
  // When every object is missing, verification completes instead of erroring. Standard error stays
  // empty, but the status is 1, nothing is counted, and one ObjectMissing reason is listed for
  // each manifest entry.
  EXPECT_EQ(v.out, "verification of " + manifest +
                       ": Failed\n  chunks checked: 0\n  bytes checked:  0\n  reasons:        "
                       "[ObjectMissing, ObjectMissing, ObjectMissing]\n");
}

TEST_F(BackupFixture, FixtureTargetKeepsObjectsInTheState) {
  init();
  const std::string job = this->job(target("test-fixture"));
  write(tmp() / "f", "fixture data");
  auto r = cli(
      {"run", "--job", job, "--file", (tmp() / "f").string(), "--file", (tmp() / "f").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The "stored:" line is printed only for objects written to disk, so it is absent for a
  // test-fixture target.
  EXPECT_THAT(r.out, Not(HasSubstr("stored:")));
  const std::string manifest = after(r.out, "  manifest:       ");
  // A test-fixture target keeps its objects in the state itself, which is why the state holds
  // their wrapped content keys.
  EXPECT_THAT(state_text(), HasSubstr("\"wrapped_content_key\""));
  auto v = cli({"verify", "--manifest", manifest});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "verification of " + manifest +
                       ": Passed\n  chunks checked: 2\n  bytes checked:  56\n");
}

// ---- runs of many files ---------------------------------------------------------------------
// Files are read, sealed and put on several threads at once; what a user sees and what stays on
// disk are those of doing it one file after another.

// The manifest entries' sizes in the state file, in order.
std::vector<std::string> entry_sizes(const std::string& state) {
  std::vector<std::string> sizes;
  // Every `"size": <digits>` member in the text is collected, in the order it appears. Any other
  // member with that name in the state would therefore also make the comparison fail.
  const std::regex size_member("\"size\": ([0-9]+)");
  for (auto it = std::sregex_iterator(state.begin(), state.end(), size_member);
       it != std::sregex_iterator(); ++it) {
    sizes.push_back((*it)[1]);
  }
  return sizes;
}

TEST_F(BackupFixture, ManyFilesKeepTheirOrderInTheOutputAndTheManifest) {
  init();
  const fs::path dir = tmp() / "objects";
  const std::string job = this->job(target("local-filesystem", dir));
  std::vector<std::string> args{"run", "--job", job};
  std::vector<std::string> sizes;
  std::size_t total = 0;
  // Twenty-four files is enough for work spread over several threads to finish out of order if
  // order were not kept.
  for (std::size_t i = 0; i < 24; ++i) {
    // Sizes that neither grow nor shrink with the order, so that the order shows in them.
    const std::size_t size = (i * 7) % 24 * 5 + 1;
    const fs::path file = tmp() / ("in-" + std::to_string(i));
    // Each file repeats a different letter, so the contents differ from each other as well as the
    // sizes.
    write(file, std::string(size, static_cast<char>('a' + i)));
    args.insert(args.end(), {"--file", file.string()});
    // The manifest entry and the bytes-written total are each expected to be the file length plus
    // 16. The expected list keeps the order of the command-line arguments.
    sizes.push_back(std::to_string(size + 16));
    total += size + 16;
  }
  auto r = cli(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // "[^\n]*" stays on the audit line, so the stored line has to follow that line directly.
  EXPECT_THAT(r.out, MatchesRegex(
                         re("run ID succeeded\n  manifest:       ID\n  objects:        24\n"
                            "  bytes written:  " +
                            std::to_string(total) + "\n  retention:      operational\n  audit: {") +
                         "[^\n]*" + re("}\n  stored:         24 object(s) durably on disk at ") +
                         literal(dir.string() + " (not in " + state_path().string() + ")\n")));
  EXPECT_EQ(count_files(dir), 24);
  // The sizes in the state must follow the argument order exactly. If they were written in
  // completion order, the distinct sizes would show it.
  EXPECT_EQ(entry_sizes(state_text()), sizes);
  const std::string manifest = after(r.out, "  manifest:       ");
  EXPECT_EQ(cli({"verify", "--manifest", manifest}).out,
            "verification of " + manifest + ": Passed\n  chunks checked: 24\n  bytes checked:  " +
                std::to_string(total) + "\n");
}

TEST_F(BackupFixture, TheFirstUnreadableFileInOrderIsTheOneReported) {
  init();
  const fs::path dir = tmp() / "objects";
  const std::string job = this->job(target("local-filesystem", dir));
  std::vector<fs::path> readable;
  for (int i = 0; i < 12; ++i) {
    readable.push_back(tmp() / ("ok-" + std::to_string(i)));
    write(readable.back(), "readable " + std::to_string(i));
  }
  const fs::path missing = tmp() / "missing";
  const fs::path directory = tmp() / "a-directory";
  fs::create_directory(directory);
  // Both orders are run against one snapshot. Neither failing run may change the state, so the
  // same snapshot serves both iterations.
  const std::string before = state_text();
  for (const auto& [first, second] :
       {std::pair{missing, directory}, std::pair{directory, missing}}) {
    SCOPED_TRACE(first.string());
    std::vector<std::string> args{"run", "--job", job};
    for (std::size_t i = 0; i < 12; ++i) {
      // The first bad file goes in before readable file 5 and the second before readable file 9.
      // Readable files come before, between and after them.
      if (i == 5) args.insert(args.end(), {"--file", first.string()});
      if (i == 9) args.insert(args.end(), {"--file", second.string()});
      args.insert(args.end(), {"--file", readable[i].string()});
    }
    auto r = cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("error: failed to read " + first.string() + ": "));
    // The error has to be exactly the one a run with only the first bad file gives. Where the
    // second bad file sits, and what the other files are, makes no difference.
    EXPECT_EQ(r.err, cli({"run", "--job", job, "--file", first.string()}).err);
    EXPECT_EQ(state_text(), before);
    // No object directory is made, so a read failure anywhere stops the run before anything is
    // stored.
    EXPECT_FALSE(fs::exists(dir));
  }
}

TEST_F(BackupFixture, AFifoAfterAnUnreadableFileDoesNotHoldUpTheError) {
  init();
  const std::string job = this->job(target("test-fixture"));
  const fs::path fifo = tmp() / "fifo";
  // The FIFO is created with owner read and write permissions only.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (tmp() / "missing").string();
  // Nothing ever writes to the FIFO: opening it would wait for ever.
  const Outcome r =
      start({"-c", "exec timeout 30 \"$0\" \"$@\"", program_path().string(), "run", "--job", job,
             "--file", missing, "--file", fifo.string(), "--state", state_path().string()},
            {}, "/bin/sh")
          .wait();
  EXPECT_EQ(r.status, 1);
  // The missing file comes before the FIFO in the argument order, and it is the file whose error
  // is reported.
  EXPECT_THAT(r.err, StartsWith("error: failed to read " + missing + ": "));
}

TEST_F(BackupFixture, APutFailingMidwayLeavesWhatPuttingInOrderWouldHave) {
  init();
  const fs::path dir = tmp() / "objects";
  const std::string job = this->job(target("local-filesystem", dir));
  // Only the second file's object outgrows the limit on the size of a written file.
  std::vector<std::string> args = run_of_twelve_files_the_second_large(job);
  const std::string before = state_text();
  auto r = cli_with_file_size_limit(args, 16384);
  EXPECT_EQ(r.status, 1);
  // The failure names a temporary file in the target directory, with two ids in its name. Any
  // system reason may follow it.
  EXPECT_THAT(r.err, MatchesRegex(literal("error: failed to write object bytes at " +
                                          (dir / ".tmp-").string()) +
                                  re("ID-ID: ") + ".*\n"));
  const auto audits = lines_starting(r.out, "  audit: ");
  ASSERT_EQ(audits.size(), 2u) << r.out;
  // The first audit line is the success line. The second one, added after storing fails, records
  // the failure.
  EXPECT_THAT(audits[1], HasSubstr("\"result\":\"failure\""));
  EXPECT_THAT(r.out, Not(HasSubstr("stored:")));
  // The first file's object stays, as it would have; none after the failed one does.
  EXPECT_EQ(count_files(dir), 1);
  EXPECT_EQ(state_text(), before);
}

// Empty where the library is not built.
constexpr std::string_view kFailObjectRemovalLib = NORVO_FAIL_OBJECT_REMOVAL_LIB;

// The objects stored after a failed one are taken out again; those that cannot be stay behind,
// and the error, after the failed put's own message, counts them and names the directory. A
// preloaded library holds the second object's install back until every other object is
// installed, then fails it, and refuses every removal of an object file.
TEST_F(BackupFixture, ObjectFilesAFailedRunCannotRemoveAreCountedInItsError) {
  // Empty means the macro gave no library to preload, so the test cannot make file operations fail
  // and is skipped.
  if (kFailObjectRemovalLib.empty()) {
    GTEST_SKIP() << "no file-operation-failing library in this build (a sanitizer build)";
  }
  // If parallel_threads(2) gives fewer than two, no object is stored after the failed one, and
  // there would be no leftovers to count.
  if (norvo::parallel_threads(2) < 2) {
    GTEST_SKIP() << "one core: objects are stored one after another, none after a failed one";
  }
  init();
  const fs::path dir = tmp() / "objects";
  const std::string job = this->job(target("local-filesystem", dir));
  // Only the second file's object file is larger than 8 KiB.
  std::vector<std::string> args = run_of_twelve_files_the_second_large(job);
  args.insert(args.end(), {"--state", state_path().string()});
  const std::string before = state_text();
  // The environment sets up the preloaded library: it fails the install of the one file larger
  // than 8192 bytes, waits until 11 other installs are done, and refuses every unlink.
  const Outcome r = run_program(args, {.env = {{"LD_PRELOAD", std::string(kFailObjectRemovalLib)},
                                               {"NORVO_FAIL_INSTALL_LARGER", "8192"},
                                               {"NORVO_FAIL_INSTALL_AFTER", "11"},
                                               {"NORVO_FAIL_UNLINK", "1"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      MatchesRegex(literal("error: failed to atomically install object at " + dir.string() + "/") +
                   re("ID.norvoobj: Input/output error (os error 5); 10 object "
                      "file(s) stored after it could not be removed from ") +
                   literal(dir.string() + ": Operation not permitted (os error 1)") + "\n"));
  const auto audits = lines_starting(r.out, "  audit: ");
  ASSERT_EQ(audits.size(), 2u) << r.out;
  EXPECT_THAT(audits[1], HasSubstr("\"result\":\"failure\""));
  EXPECT_THAT(r.out, Not(HasSubstr("stored:")));
  // The first object, and the ten after the failed one that could not be removed.
  EXPECT_EQ(count_files(dir), 11);
  EXPECT_EQ(state_text(), before);
}

// Empty where the library is not built.
constexpr std::string_view kFailDirectoryFlushLib = NORVO_FAIL_DIRECTORY_FLUSH_LIB;

// Once a file is renamed into place only the flush of its directory is left, and a disk failing
// there is the one failure a command reports with its change made. It says so, with the system's
// reason, and ends with status 1; what it saved is in place and whole, and what it made on the
// way (the state's new directories) stays with it. A run whose object directory cannot be
// flushed has saved no state and leaves its object files, as any run failing after storing.
TEST_F(BackupFixture, ADirectoryFlushFailingAfterTheRenameIsReportedWithTheChangeInPlace) {
  if (kFailDirectoryFlushLib.empty()) {
    GTEST_SKIP() << "no file-operation-failing library in this build (a sanitizer build)";
  }
  // Every directory flush fails under this preloaded library. The same options are reused for each
  // command below, so each one fails at that same last step.
  const RunOptions failing{.env = {{"LD_PRELOAD", std::string(kFailDirectoryFlushLib)},
                                   {"NORVO_FAIL_DIRECTORY_FLUSH", "1"}}};
  // This builds the expected error: the command's own wording, the path, and the I/O error reason.
  const auto failed_to_write = [](const std::string& what, const fs::path& path) {
    return "error: " + what + path.string() + ": Input/output error (os error 5)\n";
  };
  // The parent directories of the state file do not exist yet, so init has to create them. They
  // stay even though init reports an error.
  set_state_path(tmp() / "new" / "deeper" / "state.json");

  const Outcome made = run({"init"}, failing);
  EXPECT_EQ(made.status, 1);
  // The key is still printed on failure, because the state it belongs to is already in place.
  EXPECT_THAT(made.out, HasSubstr("SAVE THAT KEY")) << "the key of the state now in place";
  EXPECT_EQ(made.err, failed_to_write("failed to write ", state_path()));
  // Despite status 1, a complete state file is at the path, and the next commands read it.
  ASSERT_TRUE(fs::is_regular_file(state_path()));

  const Outcome created =
      run({"target", "create", "--name", "t", "--type", "test-fixture"}, failing);
  EXPECT_EQ(created.status, 1);
  EXPECT_EQ(created.err, failed_to_write("failed to write ", state_path()));
  // The state reads, and holds the target: a job is made on it.
  const std::string fixture_job = job(after(created.out, "created target "));
  EXPECT_FALSE(fixture_job.empty());

  const fs::path store = tmp() / "trust" / "store.json";
  const std::string pubkey = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
  const Outcome added = run_program(
      {"trust", "add", "--store", store.string(), "--name", "ops", "--pubkey", pubkey}, failing);
  EXPECT_EQ(added.status, 1);
  // The success line is printed before the flush error, and the count shows the one signer that is
  // now in the store.
  EXPECT_EQ(added.out,
            "trusted signer \"ops\" added to " + store.string() + " (1 signer(s) now trusted)\n");
  EXPECT_EQ(added.err, failed_to_write("writing ", store));
  // This listing runs without the failing library and finds the key in the store written above.
  const Outcome listed = run_program({"trust", "list", "--store", store.string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(pubkey));

  const fs::path objects = tmp() / "objects";
  const std::string local_job = job(target("local-filesystem", objects));
  write(tmp() / "f", "data");
  // The target and job made above are all in this snapshot. The failing run must not add to it.
  const std::string before = state_text();
  const Outcome ran = run({"run", "--job", local_job, "--file", (tmp() / "f").string()}, failing);
  EXPECT_EQ(ran.status, 1);
  // Here the flush that fails is the object directory's, not the state's, so the run stops before
  // saving and its state stays as it was.
  EXPECT_EQ(ran.err, failed_to_write("failed to fsync target directory at ", objects));
  EXPECT_EQ(state_text(), before);
  // The object file stays behind, as it does for any run that fails after storing.
  EXPECT_EQ(count_files(objects), 1);
}

// ---- tamper --------------------------------------------------------------------------------

TEST_F(BackupFixture, TamperALocalObjectFailsVerifyUntilTamperedBack) {
  init();
  const fs::path dir = tmp() / "objects";
  const std::string job = this->job(target("local-filesystem", dir));
  write(tmp() / "f", "tamper me");
  const std::string manifest = run_job(job, {tmp() / "f"});
  const std::string object = first_object(dir);
  const std::string state_before = state_text();
  const std::string file_before = read(dir / (object + ".norvoobj"));

  // An upper-case object id is accepted. The output names it in lower case, along with the target
  // directory.
  auto t = cli({"debug-tamper-object", "--object", upper(object)});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, "DEBUG: flipped one ciphertext bit on stored object " + object + " at " +
                       dir.string() +
                       ". This simulates storage-layer corruption or tampering; it is not a "
                       "production command.\n");
  // A local object is tampered on disk only: the state does not change, but the file does.
  EXPECT_EQ(state_text(), state_before);
  EXPECT_NE(read(dir / (object + ".norvoobj")), file_before);

  auto failed = cli({"verify", "--manifest", manifest});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "");
  EXPECT_EQ(failed.out, "verification of " + manifest +
                            ": Failed\n  chunks checked: 0\n  bytes checked:  0\n"
                            "  reasons:        [ChunkIntegrityFailed]\n");

  // Flipping the same bit a second time brings back the original bytes exactly, and verify passes
  // again.
  ASSERT_EQ(cli({"debug-tamper-object", "--object", object}).status, 0);
  EXPECT_EQ(read(dir / (object + ".norvoobj")), file_before);
  EXPECT_EQ(cli({"verify", "--manifest", manifest}).status, 0);
}

TEST_F(BackupFixture, TamperAFixtureObjectChangesTheState) {
  init();
  const std::string job = this->job(target("test-fixture"));
  write(tmp() / "f", "in the state");
  const std::string manifest = run_job(job, {tmp() / "f"});
  const std::string object = object_in_state();
  const std::string before = state_text();
  auto t = cli({"debug-tamper-object", "--object", object});
  EXPECT_EQ(t.out, "DEBUG: flipped one ciphertext bit on stored object " + object +
                       ". This simulates storage-layer corruption or tampering; it is not a "
                       "production command.\n");
  // A test-fixture object lives in the state, so tampering with it rewrites the state file.
  EXPECT_NE(state_text(), before);
  EXPECT_EQ(cli({"verify", "--manifest", manifest}).status, 1);
}

TEST_F(BackupFixture, TamperOfAnEmptyCiphertextFailsAndWritesNothing) {
  init();
  const fs::path dir = tmp() / "objects";
  const std::string job = this->job(target("local-filesystem", dir));
  write(tmp() / "f", "x");
  run_job(job, {tmp() / "f"});
  const std::string object = first_object(dir);
  const fs::path file = dir / (object + ".norvoobj");
  // The object file is rewritten with its payload ciphertext emptied, leaving tamper no bit to
  // flip.
  write(file, empty_payload_ciphertext(read(file)));
  const std::string file_before = read(file);
  const std::string state_before = state_text();
  auto t = cli({"debug-tamper-object", "--object", object});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "error: object " + object +
                       " has an empty payload ciphertext: there is no bit to flip\n");
  // The refusal leaves both the object file and the state untouched.
  EXPECT_EQ(read(file), file_before);
  EXPECT_EQ(state_text(), state_before);
}

TEST_F(BackupFixture, TamperRefusesAnObjectNoManifestLists) {
  init();
  // The id is given with upper-case hex, and the error shows it in lower case.
  auto t = cli({"debug-tamper-object", "--object", "00000000-0000-4000-8000-0000000000AB"});
  EXPECT_EQ(t.err,
            "error: object 00000000-0000-4000-8000-0000000000ab is not referenced by any known "
            "manifest\n");
}

// ---- retention -----------------------------------------------------------------------------

TEST_F(BackupFixture, EphemeralSnapshotRetainedThenExpiredThenAlreadyDeleted) {
  init();
  const std::string job =
      this->job(target("local-filesystem", tmp() / "objects"), "full", "ephemeral");
  write(tmp() / "f", "short lived");
  const std::string manifest = run_job(job, {tmp() / "f"});

  // Without an offset, as-of is the current time, and the 1-day ephemeral window still holds.
  auto now = cli({"retention", "apply", "--manifest", manifest});
  EXPECT_THAT(now.out, MatchesRegex(re("retention for " + manifest +
                                       ": Retained\n  reason:  within the 1 day retention "
                                       "window for ephemeral\n  as-of:   ") +
                                    "[-0-9T:]+Z\n"));
  // Two days ahead is past the 1-day window, so the snapshot expires and is marked deleted.
  auto later = cli({"retention", "apply", "--manifest", manifest, "--as-of-days-from-now=2"});
  EXPECT_THAT(later.out, MatchesRegex(re("retention for " + manifest +
                                         ": Expired\n  reason:  exceeded 1 day retention window "
                                         "for ephemeral\n  as-of:   ") +
                                      "[-0-9T:]+Z\n" +
                                      re("  snapshot is now deleted; restore will refuse it "
                                         "from this point on\n")));
  const std::string as_of = after(later.out, "  as-of:   ");
  // The recorded deleted_at is exactly the as-of time that was printed.
  EXPECT_THAT(state_text(), HasSubstr("\"deleted_at\": \"" + as_of + "\""));
  // Checked at the current time again, the snapshot is still deleted. Retention never undoes a
  // deletion.
  auto again = cli({"retention", "apply", "--manifest", manifest});
  EXPECT_THAT(again.out, HasSubstr(": AlreadyDeleted\n  reason:  snapshot was already deleted; "
                                   "retention actions are one-way\n"));
  // Verify still passes for the deleted snapshot.
  EXPECT_EQ(cli({"verify", "--manifest", manifest}).status, 0);
}

TEST_F(BackupFixture, LegalHoldBlocksExpiryUntilReleased) {
  init();
  const std::string job = this->job(target("test-fixture"), "full", "ephemeral");
  write(tmp() / "f", "held");
  const std::string manifest = run_job(job, {tmp() / "f"});

  // With --legal-hold, expiry is blocked even two days ahead.
  auto held = cli(
      {"retention", "apply", "--manifest", manifest, "--legal-hold", "--as-of-days-from-now=2"});
  EXPECT_THAT(held.out, HasSubstr(": BlockedByLegalHold\n  reason:  legal hold overrides "
                                  "retention expiry unconditionally\n"));
  // The hold is not released without --confirm.
  auto no_confirm = cli({"retention", "release-hold", "--manifest", manifest});
  EXPECT_EQ(no_confirm.err,
            "error: releasing a legal hold requires --confirm: this removes a compliance/legal "
            "protection from a snapshot and must not happen without an explicit, deliberate "
            "yes\n");
  auto released = cli({"retention", "release-hold", "--manifest", manifest, "--confirm"});
  EXPECT_EQ(released.out, "legal hold released for " + manifest + "\n  legal_hold: false\n");
  // With the hold released, the same two-day offset expires the snapshot.
  auto expired = cli({"retention", "apply", "--manifest", manifest, "--as-of-days-from-now=2"});
  EXPECT_THAT(expired.out, HasSubstr(": Expired\n"));
  // Once the snapshot is deleted, releasing its hold is refused, even with --confirm.
  auto refused = cli({"retention", "release-hold", "--manifest", manifest, "--confirm"});
  EXPECT_EQ(refused.err,
            "error: cannot release a legal hold on a snapshot that has already been deleted\n");
}

TEST_F(BackupFixture, RetentionDayCountsSaturate) {
  init();
  const std::string job = this->job(target("test-fixture"));
  write(tmp() / "f", "x");
  const std::string manifest = run_job(job, {tmp() / "f"});
  auto past = cli(
      {"retention", "apply", "--manifest", manifest, "--as-of-days-from-now=-9223372036854775808"});
  EXPECT_THAT(past.out, HasSubstr(": Retained\n"));
  auto yesterday = cli({"retention", "apply", "--manifest", manifest, "--as-of-days-from-now=-1"});
  EXPECT_THAT(yesterday.out, HasSubstr(": Retained\n"));
  auto far =
      cli({"retention", "apply", "--manifest", manifest, "--as-of-days-from-now=106751991167301"});
  EXPECT_THAT(far.out, HasSubstr(": Expired\n"));
  auto unknown = cli({"retention", "apply", "--manifest", "00000000-0000-4000-8000-000000000004"});
  EXPECT_EQ(unknown.err, "error: unknown snapshot 00000000-0000-4000-8000-000000000004\n");
}

TEST_F(BackupFixture, ReleaseHoldWithoutConfirmNeedsNoStateFile) {
  // There is no init and no valid manifest id, but the missing --confirm is reported before either
  // matters.
  auto r = cli({"retention", "release-hold", "--manifest", "x"});
  EXPECT_THAT(r.err, StartsWith("error: releasing a legal hold requires --confirm"));
}

// ---- a run that fails after its audit line -------------------------------------------------

TEST_F(BackupFixture, StoringFailureAfterTheAuditLineAddsAFailureAuditLine) {
  init();
  // The target path is an ordinary file, so creating its directory fails, and only after the
  // success audit line has been printed.
  const fs::path file = tmp() / "not-a-directory";
  write(file, "x");
  const std::string job = this->job(target("local-filesystem", file));
  write(tmp() / "f", "data");
  const std::string before = state_text();
  auto r = cli({"run", "--job", job, "--file", (tmp() / "f").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              StartsWith("error: failed to create target directory at " + file.string() + ": "));
  const auto audits = lines_starting(r.out, "  audit: ");
  ASSERT_EQ(audits.size(), 2u) << r.out;
  EXPECT_THAT(audits[0], HasSubstr("\"result\":\"success\",\"severity\":\"info\""));
  // The added line reports the same action, with result failure and severity notice.
  EXPECT_THAT(audits[1], HasSubstr("\"result\":\"failure\",\"severity\":\"notice\""));
  EXPECT_THAT(audits[1], HasSubstr("\"action\":\"backup.run.completed\""));
  EXPECT_THAT(r.out, Not(HasSubstr("stored:")));
  // The state stays as it was, and no "stored:" line is printed.
  EXPECT_EQ(state_text(), before);
}

TEST_F(BackupFixture, SaveFailureAfterStoringAddsAFailureAuditLine) {
  init();
  const fs::path dir = tmp() / "objects";
  const std::string job = this->job(target("local-filesystem", dir));
  write(tmp() / "f", "data");
  const std::string before = state_text();
  // The state file may not grow past its present size, so only its save fails.
  auto r = cli_with_file_size_limit({"run", "--job", job, "--file", (tmp() / "f").string()},
                                    before.size() + 64);
  EXPECT_EQ(r.status, 1);
  // The stored line is printed before the save fails, and the object stays on disk.
  EXPECT_THAT(r.out, HasSubstr("  stored:         1 object(s)"));
  const auto audits = lines_starting(r.out, "  audit: ");
  ASSERT_EQ(audits.size(), 2u) << r.out;
  EXPECT_THAT(audits[1], HasSubstr("\"result\":\"failure\""));
  EXPECT_THAT(r.err, StartsWith("error: "));
  EXPECT_EQ(count_files(dir), 1) << "the stored object stays behind";
}

// Only a hand-edited state can give a target a path holding a NUL ("\u0000" in its JSON text).
// The system would read that path only up to the NUL, so every command that opens the target
// refuses it there, showing the whole path, and no directory is created under the shortened
// name (where verify and run used to make one, then fail with "Is a directory").
TEST_F(BackupFixture, ATargetPathHoldingANulIsRefusedWhereverTheTargetIsOpened) {
  init();
  const fs::path dir = tmp() / "objects";
  const std::string target_id = target("local-filesystem", dir);
  const std::string job = this->job(target_id);
  write(tmp() / "f", "data");
  const std::string manifest = run_job(job, {tmp() / "f"});
  const std::string object = first_object(dir);
  fs::remove_all(dir);
  std::string state = state_text();
  const std::string quoted = "\"" + dir.string() + "\"";
  // This finds the first quoted occurrence of the target path in the state text. The assertion
  // stops the test if the path was not found.
  const auto at = state.find(quoted);
  ASSERT_NE(at, std::string::npos);
  // The path is replaced in the JSON text with an escaped NUL followed by "/elsewhere", the only
  // way to get a NUL into the stored path.
  write_state(state.replace(at, quoted.size(), "\"" + dir.string() + "\\u0000/elsewhere\""));
  const std::string before = state_text();
  // The length-11 constructor keeps the leading NUL and the 10 characters of "/elsewhere".
  // Constructing from a C string would stop at the NUL and give an empty string.
  const std::string path = dir.string() + std::string("\0/elsewhere", 11);
  // The same refusal, showing the whole path with its NUL, is expected from verify, run, tamper
  // and target test.
  const std::string refusal =
      "failed to create target directory at " + path + ": path contains a NUL character";

  auto v = cli({"verify", "--manifest", manifest});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out, "");
  EXPECT_EQ(v.err, "error: " + refusal + "\n");

  auto r = cli({"run", "--job", job, "--file", (tmp() / "f").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + refusal + "\n");
  // The run fails after printing its success audit line, so a failure line follows it, and the
  // state does not change.
  const auto audits = lines_starting(r.out, "  audit: ");
  ASSERT_EQ(audits.size(), 2u) << r.out;
  EXPECT_THAT(audits[1], HasSubstr("\"result\":\"failure\""));
  EXPECT_EQ(state_text(), before);

  auto tamper = cli({"debug-tamper-object", "--object", object});
  EXPECT_EQ(tamper.status, 1);
  EXPECT_EQ(tamper.out, "");
  EXPECT_EQ(tamper.err, "error: " + refusal + "\n");

  auto test = cli({"target", "test", "--target", target_id});
  EXPECT_EQ(test.status, 1);
  EXPECT_EQ(test.out, "");
  // Target test wraps the refusal in its Unhealthy line: the path, then the refusal itself, which
  // repeats the path.
  EXPECT_EQ(test.err, "error: target " + target_id + " tested: Unhealthy \u2014 " + path + ": " +
                          refusal + "\n");
  EXPECT_THAT(state_text(), HasSubstr("\"health\": \"unhealthy\""));
  // The health is saved as unhealthy, while the stored path keeps its escaped NUL exactly as it
  // was written.
  EXPECT_THAT(state_text(), HasSubstr("\"local_path\": \"" + dir.string() + "\\u0000/elsewhere\""));

  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace norvobackup::cli::e2e
