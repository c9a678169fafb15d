// What restore and debug-tamper-object hold of a snapshot's objects comes out of the memory the
// process may have: an object that cannot fit alone is refused before anything is written, and
// objects that do not fit together are restored a few at a time, as a restore of all of them at
// once would restore them. Under an address-space limit, and in a real memory control group.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/keys.hpp"
#include "e2e/memory_limits.hpp"

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// The 16-byte authentication tag that sealing adds to each file.
constexpr std::uint64_t kTag = 16;

// An address-space limit under which the program holds some 18 to 39 MiB of objects, whatever
// the number of cores: 96 MiB less its own size (13 to 20 MiB), 32 MiB and an eighth, and the
// stacks of the threads it starts (up to seven, of 2 MiB each under this stack limit).
const RunOptions kLimited{.limits = {{RLIMIT_AS, rlim_t{96} << 20}, {RLIMIT_STACK, 2 << 20}}};

constexpr std::string_view kDecision =
    "policy decision for <uuid>: Allow\n  ruleset:  <uuid> v1\n  why:      matched rule \"r1\" "
    "(unnamed) in ruleset <uuid> v1 for action norvobackup:restore.execute\n";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The ids of the objects a restore reports, in its order.
std::vector<std::string> reported_ids(const std::string& out) {
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" \u2014 ") != std::string::npos) ids.push_back(line.substr(2, 36));
  }
  return ids;
}

// A control plane with a local-filesystem target and a job on it, a trust store that trusts the
// signer of the allow ruleset, and the files of the tests in its directory.
class RestoreMemoryTest : public KeysTest {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
    const Transcript init = run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    master_key_ = after(init.out, "  master key:  ");
    const Transcript target = run({"target", "create", "--name", "disk", "--type",
                                   "local-filesystem", "--path", path("objects").string()});
    ASSERT_EQ(target.status, 0) << target.err;
    const Transcript job =
        run({"job", "create", "--name", "j", "--target", after(target.out, "created target ")});
    ASSERT_EQ(job.status, 0) << job.err;
    job_ = after(job.out, "created job ");
    write_file(path("trust.json"), data_trust_store());
  }

  // A file of `size` bytes that is quick to make and takes little room: `head`, then zeros (a
  // hole).
  void make_file(const std::string& name, std::uint64_t size, std::string_view head) const {
    write_file(path(name), std::string(head));
    fs::resize_file(path(name), size);
  }

  // Makes twelve files of 4 MiB, part-10 to part-21, each headed by its name; their names.
  std::vector<std::string> twelve_parts() const {
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
      names.push_back("part-" + std::to_string(10 + i));
      make_file(names.back(), 4 * kMiB, names.back());
    }
    return names;
  }

  // Backs up the files `names` of the test's directory, typed as they are (their labels), after
  // `predecessor` when given; the manifest id.
  std::string backup(const std::vector<std::string>& names, const std::string& predecessor = "") {
    std::vector<std::string> args{"run", "--job", job_};
    for (const std::string& name : names) args.insert(args.end(), {"--file", name});
    if (!predecessor.empty()) args.insert(args.end(), {"--predecessor", predecessor});
    const Transcript t = run(args, {.cwd = dir()});
    EXPECT_EQ(t.status, 0) << t.err;
    return after(t.out, "  manifest:       ");
  }

  // The arguments of a restore of `manifest` in `mode` under the allow ruleset, with the state.
  std::vector<std::string> restore_args(const std::string& manifest, std::string_view mode,
                                        const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{"restore",
                                  "--manifest",
                                  manifest,
                                  "--mode",
                                  std::string(mode),
                                  "--master-key",
                                  master_key_,
                                  "--policy-ruleset",
                                  (fs::path(NORVO_E2E_DATA_DIR) / "allow.signed.json").string(),
                                  "--trust-store",
                                  path("trust.json").string(),
                                  "--state",
                                  state_path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  fs::path object_file(const std::string& id) const { return path("objects") / (id + ".norvoobj"); }
  // The id of the one object file in the target directory.
  std::string only_object() const {
    std::vector<std::string> ids;
    for (const fs::directory_entry& file : fs::directory_iterator(path("objects"))) {
      ids.push_back(file.path().stem().string());
    }
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? std::string() : ids.front();
  }

  std::string master_key_;
  std::string job_;
};

// What stays the same of an object file that nothing rewrote.
struct FileIdentity {
  ino_t inode;
  off_t size;
  std::int64_t modified_ns;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return {st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// --- Under an address-space limit ---------------------------------------------------------------

// An object larger than all the limit leaves is refused by its id and the bytes holding it would
// take, in every mode, before anything is written and with no audit line (as any other object
// that cannot be read); debug-tamper-object refuses it alike and leaves its file as it was. An
// object of that size that the target does not hold is reported missing, as ever. Without its
// budget the restore ended with "error: out of memory".
TEST_F(RestoreMemoryTest, AnObjectThatCannotFitAloneIsRefusedBeforeAnythingIsWritten) {
  make_file("big", 64 * kMiB, "big");
  const std::string manifest = backup({"big"});
  const std::string id = only_object();
  const FileIdentity before = identity_of(object_file(id));
  const std::string refusal = "error: storage error reading object " + id + ": cannot hold " +
                              std::to_string(64 * kMiB + kTag) + " bytes in memory\n";
  const std::vector<std::vector<std::string>> restores{
      restore_args(manifest, "verify-only"),
      restore_args(manifest, "restore-to-staging", {"--out", path("out").string()}),
      restore_args(manifest, "restore-in-place", {"--out", path("out").string(), "--follow-chain"}),
  };
  for (const auto& args : restores) {
    SCOPED_TRACE(args[4]);
    const Transcript t = run(args, kLimited, false);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(mask(t.out), kDecision);
    EXPECT_EQ(t.err, refusal);
  }
  EXPECT_FALSE(fs::exists(path("out")));

  const std::string state = read_file(state_path());
  const Transcript tamper = run({"debug-tamper-object", "--object", id}, kLimited);
  EXPECT_EQ(tamper.status, 1);
  EXPECT_EQ(tamper.out, "");
  EXPECT_EQ(tamper.err, refusal);
  EXPECT_EQ(identity_of(object_file(id)), before);
  EXPECT_EQ(read_file(state_path()), state);

  fs::rename(object_file(id), path("elsewhere"));
  const Transcript missing = run(restore_args(manifest, "verify-only"), kLimited, false);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(mask(missing.out), std::string(kDecision) + restore_audit_line("failure"));
  EXPECT_EQ(missing.err, "error: object " + id + " is missing from the target\n");
}

// restore and debug-tamper-object hold an object out of one budget: at each address-space limit
// both refuse it with the same line, or both hold it. Under a stack limit of 32 MiB each thread a
// restore may start takes 32 MiB of that budget: at 128 MiB both refuse an object of 40 MiB
// wherever a restore may start a second thread (and hold it on one core). When tamper did not
// count those threads, it held that object where restore refused it.
TEST_F(RestoreMemoryTest, RestoreAndTamperHoldAnObjectOutOfTheSameBudget) {
  make_file("mid", 40 * kMiB, "mid");
  const std::string manifest = backup({"mid"});
  const std::string id = only_object();
  const std::string refusal = "error: storage error reading object " + id + ": cannot hold " +
                              std::to_string(40 * kMiB + kTag) + " bytes in memory\n";
  // The limit in MiB, and whether both hold the object there (unset: as the cores decide).
  const std::pair<rlim_t, std::optional<bool>> limits[] = {
      {80, false}, {128, std::nullopt}, {512, true}};
  for (const auto& [mib, held] : limits) {
    SCOPED_TRACE(mib);
    const RunOptions limited{.limits = {{RLIMIT_AS, mib << 20}, {RLIMIT_STACK, rlim_t{32} << 20}}};
    const Transcript restore = run(restore_args(manifest, "verify-only"), limited, false);
    const Transcript tamper = run({"debug-tamper-object", "--object", id}, limited);
    const bool restored = restore.status == 0;
    EXPECT_EQ(restore.err, restored ? "" : refusal);
    EXPECT_EQ(tamper.status, restore.status);
    EXPECT_EQ(tamper.err, restored ? "" : refusal);
    if (held) {
      EXPECT_EQ(restored, *held);
    }
    // A tampered object is flipped back for the next limit.
    if (tamper.status == 0) {
      ASSERT_EQ(run({"debug-tamper-object", "--object", id}).status, 0);
    }
  }
}

// A snapshot of ten objects of 4 MiB, and a chain whose later link gives one of the earlier
// link's files a new version: more than the limit lets the program hold at once, each object
// well within it. In every mode, restored under the limit they come back with the same lines in
// the same order, and the same files, as restored at once without it. Without its budget the
// restore ended with "error: out of memory".
TEST_F(RestoreMemoryTest, ObjectsThatDoNotFitTogetherAreRestoredAsARestoreOfAllAtOnce) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  for (int i = 0; i < 14; ++i) {
    const std::string name = "part-" + std::to_string(10 + i);
    make_file(name, 4 * kMiB, "head of " + name);
    (i < 4 ? first : second).push_back(name);
  }
  const std::string base = backup(first);
  make_file("part-11", 4 * kMiB + 1, "second version of part-11");
  second.push_back("part-11");
  const std::string tip = backup(second, base);

  struct Case {
    std::string name;
    std::vector<std::string> args;  // a restore, with "OUT" for --out
    int objects;
  };
  const Case cases[] = {
      {"verify-only", restore_args(tip, "verify-only"), 11},
      {"to staging", restore_args(tip, "restore-to-staging", {"--out", "OUT"}), 11},
      {"the chain in place",
       restore_args(tip, "restore-in-place", {"--out", "OUT", "--follow-chain"}), 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto to = [&](const std::string& out) {
      std::vector<std::string> args = c.args;
      for (std::string& arg : args) {
        if (arg == "OUT") arg = path(out).string();
      }
      return args;
    };
    const Transcript whole = run(to("whole"), {}, false);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_THAT(whole.out, ::testing::HasSubstr(": " + std::to_string(c.objects) + " object(s)\n"));
    const Transcript parts = run(to("parts"), kLimited, false);
    ASSERT_EQ(parts.status, 0) << parts.err;
    EXPECT_EQ(parts.err, "");
    EXPECT_EQ(mask(replace_all(parts.out, path("parts").string(), "OUT")),
              mask(replace_all(whole.out, path("whole").string(), "OUT")));
    if (c.name == "verify-only") continue;
    for (const fs::directory_entry& file : fs::directory_iterator(path("whole"))) {
      const fs::path name = file.path().filename();
      EXPECT_TRUE(same_contents(path("parts") / name, file.path())) << name;
    }
    EXPECT_EQ(read_file(path("parts/part-11")).substr(0, 25), "second version of part-11");
    EXPECT_TRUE(same_contents(path("parts/part-14"), path("part-14")));
    fs::remove_all(path("whole"));
    fs::remove_all(path("parts"));
  }
}

// Restored in parts, every object is opened before the first file is written: an object of the
// last part that fails its entry, or a key that opens none, ends the restore with its audit line
// before --out is created.
TEST_F(RestoreMemoryTest, ARestoreInPartsOpensEveryObjectBeforeItWritesAFile) {
  const std::string manifest = backup(twelve_parts());
  const std::string last =
      reported_ids(run(restore_args(manifest, "verify-only"), {}, false).out).back();
  ASSERT_EQ(run({"debug-tamper-object", "--object", last}).status, 0);
  const fs::path out = path("out");

  const Transcript tampered =
      run(restore_args(manifest, "restore-to-staging", {"--out", out.string()}), kLimited, false);
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(mask(tampered.out), std::string(kDecision) + restore_audit_line("failure"));
  EXPECT_EQ(tampered.err, "error: object " + last +
                              " failed integrity verification: stored ciphertext does not match "
                              "its manifest entry\n");
  EXPECT_FALSE(fs::exists(out));

  master_key_ = std::string(64, 'a');
  const Transcript wrong_key =
      run(restore_args(manifest, "restore-to-staging", {"--out", out.string()}), kLimited, false);
  EXPECT_EQ(wrong_key.status, 1);
  EXPECT_EQ(mask(wrong_key.out), std::string(kDecision) + restore_audit_line("failure"));
  EXPECT_THAT(wrong_key.err, ::testing::EndsWith(": key possession not proven\n"));
  EXPECT_FALSE(fs::exists(out));
}

// A part's objects are read before the snapshot and its manifest are checked, as a restore of
// every object at once reads them all first: a deleted snapshot whose first object file does not
// decode ends with the read's error and no audit line, whether its objects fit together or not.
// Restored a few at a time, it was refused as deleted instead, with an audit line.
TEST_F(RestoreMemoryTest, AnUnreadableObjectOfADeletedSnapshotIsReportedAsByARestoreOfAllAtOnce) {
  const std::string manifest = backup(twelve_parts());
  const std::string first =
      reported_ids(run(restore_args(manifest, "verify-only"), {}, false).out).front();
  const Transcript apply =
      run({"retention", "apply", "--manifest", manifest, "--as-of-days-from-now", "100"});
  ASSERT_EQ(apply.status, 0) << apply.err;
  write_file(object_file(first), "{");
  for (const RunOptions& options : {RunOptions{}, kLimited}) {
    const Transcript t = run(restore_args(manifest, "verify-only"), options, false);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(mask(t.out), kDecision);
    EXPECT_EQ(t.err, "error: storage error reading object " + first + ": object " + first +
                         " is corrupt on this target: stored bytes do not decode as a stored "
                         "object\n");
  }
}

// An object file whose payload ciphertext was inflated with elements past its signed size, as
// far as the read's limit allows: read whole it would take eight times the object's size. The
// read holds no more than the signed size, and the restore refuses the object for its entry, as
// it always did with memory to spare. Without that bound the restore ended with "error: out of
// memory".
constexpr int kInflatedMillions = 70;

TEST_F(RestoreMemoryTest, AnInflatedObjectFileTakesNoMoreMemoryThanItsEntrySigns) {
  make_file("one", 12 * kMiB, "one");
  const std::string manifest = backup({"one"});
  const std::string id = only_object();
  const std::string object = read_file(object_file(id));
  const std::size_t at = object.find("\"ciphertext\":[", object.find("\"payload\"")) + 14;
  {
    std::ofstream file(object_file(id), std::ios::binary | std::ios::trunc);
    file << std::string_view(object).substr(0, at);
    std::string zeros;
    for (int i = 0; i < 1'000'000; ++i) zeros += "0,";
    for (int i = 0; i < kInflatedMillions; ++i) file << zeros;
    file << std::string_view(object).substr(at);
  }

  const Transcript t = run(restore_args(manifest, "verify-only"), kLimited, false);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), std::string(kDecision) + restore_audit_line("failure"));
  EXPECT_EQ(t.err, "error: object " + id +
                       " failed integrity verification: stored ciphertext does not match its "
                       "manifest entry\n");
}

// --- In a memory control group ------------------------------------------------------------------

// Whether `dir` is on a file system that keeps its files in memory (a tmpfs or a ramfs).
bool in_memory(const fs::path& dir) {
  struct statfs st {};
  return ::statfs(dir.c_str(), &st) == 0 && (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC);
}

// The program in a control group of 256 MiB, which leaves it some 180 MiB for objects, or in one
// of another size that a test makes. Backups are made outside the groups. Without its budget, the
// restore read on past the group's limit and the system killed it without a word (status 137).
// The files restored in the test's directory go to a disk: where the system's temporary directory
// keeps its files in memory, they take the group's memory too, and the tests are skipped.
class CgroupRestoreTest : public RestoreMemoryTest {
 protected:
  void SetUp() override {
    RestoreMemoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (in_memory(dir())) GTEST_SKIP() << dir() << " keeps its files in memory";
    make_group();
  }

  void make_group() {
    std::string why;
    group_ = MemoryCgroup::create(256 * kMiB, why);
    if (!group_) GTEST_SKIP() << why;
  }

  // Another group, of `mib` MiB.
  std::unique_ptr<MemoryCgroup> group_of(std::uint64_t mib) const {
    std::string why;
    auto group = MemoryCgroup::create(mib * kMiB, why);
    EXPECT_TRUE(group) << why;
    return group;
  }

  // Makes files of `mib` MiB each, named by `prefix` and their places; their names.
  std::vector<std::string> files_of(const std::string& prefix,
                                    const std::vector<std::uint64_t>& mib) const {
    std::vector<std::string> names;
    for (const std::uint64_t size : mib) {
      names.push_back(prefix + "-" + std::to_string(names.size() + 1));
      make_file(names.back(), size * kMiB, "the file called " + names.back());
    }
    return names;
  }

  // Restored whole to `out`: status 0, nothing on standard error, and every one of `names` the
  // same as its original.
  void expect_restored(const Transcript& t, const fs::path& out,
                       const std::vector<std::string>& names) const {
    EXPECT_EQ(t.status, 0) << t.err;
    if (t.status != 0) return;
    EXPECT_EQ(t.err, "");
    EXPECT_THAT(t.out, ::testing::HasSubstr(": " + std::to_string(names.size()) + " object(s)\n"));
    for (const std::string& name : names) {
      EXPECT_TRUE(same_contents(out / name, path(name))) << name;
    }
  }

  // A run of the program in a group, sampled every 2 ms: how it ended, the sample at which what
  // the group held that the system cannot give back at once was the most, and the most of it
  // that waited for the disk at any sample.
  struct Sampled {
    Transcript transcript;
    MemoryCgroup::Held together;
    std::uint64_t unflushed = 0;
  };
  static Sampled run_sampled(const MemoryCgroup& group, const std::vector<std::string>& args) {
    Sampled sampled;
    Child child = group.start(args);
    while (!child.exited()) {
      const MemoryCgroup::Held held = group.held();
      if (held.processes + held.unflushed >
          sampled.together.processes + sampled.together.unflushed) {
        sampled.together = held;
      }
      sampled.unflushed = std::max(sampled.unflushed, held.unflushed);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sampled.transcript = child.wait();
    return sampled;
  }

  // What a command of root says while another holds the turn of `group`.
  static std::string turn_notice(const MemoryCgroup& group) {
    return "waiting for another command to finish with the memory of control group " +
           group.dir().string() + " (lock " + group.turn_lock_file().string() + ")\n";
  }

  std::unique_ptr<MemoryCgroup> group_;
};

TEST_F(CgroupRestoreTest, AnObjectTheGroupCannotHoldIsRefusedByRestoreAndTamper) {
  make_file("large", 300 * kMiB, "large");
  const std::string manifest = backup({"large"});
  const std::string id = only_object();
  const FileIdentity before = identity_of(object_file(id));
  const std::string refusal = "error: storage error reading object " + id + ": cannot hold " +
                              std::to_string(300 * kMiB + kTag) + " bytes in memory\n";

  const Transcript t =
      group_->run(restore_args(manifest, "restore-to-staging", {"--out", path("out").string()}));
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), kDecision);
  EXPECT_EQ(t.err, refusal);
  EXPECT_FALSE(fs::exists(path("out")));

  const Transcript tamper =
      group_->run({"debug-tamper-object", "--object", id, "--state", state_path().string()});
  EXPECT_EQ(tamper.status, 1);
  EXPECT_EQ(tamper.out, "");
  EXPECT_EQ(tamper.err, refusal);
  EXPECT_EQ(identity_of(object_file(id)), before);
}

// Four objects of 90 MiB, two at a time in the group's 256 MiB: the restore ends whole, and at
// every moment (sampled every 2 ms) what its process holds and the page cache of the files it
// writes that waits for the disk stay at least 32 MiB below the limit, which leaves the system
// its own room to work in. Written at the system's pace, the files kept 70 MiB or more waiting
// for the disk beside 180 MiB of objects, 2 to 5 MiB below the limit, and the system once killed
// such a restore while it wrote a file (status 137).
TEST_F(CgroupRestoreTest, FourObjectsThatFitOnlyAFewAtATimeAreRestoredWithinTheGroup) {
  const std::vector<std::string> names{"one", "two", "three", "four"};
  for (const std::string& name : names) make_file(name, 90 * kMiB, "the file called " + name);
  const std::string manifest = backup(names);
  const Sampled sampled = run_sampled(
      *group_, restore_args(manifest, "restore-to-staging", {"--out", path("out").string()}));
  EXPECT_LE(sampled.together.processes + sampled.together.unflushed, 256 * kMiB - 32 * kMiB)
      << "processes " << sampled.together.processes << ", waiting for the disk "
      << sampled.together.unflushed;
  const Transcript& t = sampled.transcript;
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  for (const std::string& name : names) {
    EXPECT_THAT(t.out, ::testing::HasSubstr(" \u2014 " + name + " \u2014 94371840 bytes\n"));
    EXPECT_TRUE(same_contents(path("out") / name, path(name))) << name;
  }
}

// restore and debug-tamper-object hold an object out of budgets counted alike in a group, each
// with what it holds itself when it learns its budget: restore, which holds its policy ruleset,
// trust store and decision besides the state, is the stricter by a fraction of a MiB. At the
// least limit (in MiB) at which restore holds an object, tamper holds it too, and 2 MiB below it
// tamper refuses it. Counted from the group's usage, which the system charges ahead of use, up
// to 64 pages at a time on each processor, the two budgets drifted apart by up to that much, and
// tamper refused objects that restore held. Tamper, holding its object at the edge, keeps what
// waits for the disk of the object file it writes within the group's sixteenth (64 KiB to
// spare); written at the system's pace, 13 to 28 MiB of it waited.
TEST_F(CgroupRestoreTest, RestoreAndTamperHoldAnObjectAtTheSameEdgeOfTheGroup) {
  for (const std::uint64_t mib : {std::uint64_t{12}, std::uint64_t{20}}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const std::string manifest = backup(files_of("edge" + std::to_string(mib), {mib}));
    const std::string id =
        reported_ids(run(restore_args(manifest, "verify-only"), {}, false).out).at(0);
    const auto restores = [&](std::uint64_t limit) {
      return group_of(limit)->run(restore_args(manifest, "verify-only")).status == 0;
    };
    // Flipped back, when it was flipped, for the next probe.
    const auto tampers = [&](std::uint64_t limit) {
      const Sampled sampled = run_sampled(*group_of(limit), {"debug-tamper-object", "--object", id,
                                                             "--state", state_path().string()});
      EXPECT_LE(sampled.unflushed, limit * kMiB / 16 + 64 * 1024) << limit << " MiB";
      if (sampled.transcript.status == 0) {
        EXPECT_EQ(run({"debug-tamper-object", "--object", id}).status, 0);
      }
      return sampled.transcript.status == 0;
    };
    // Below the limit that leaves the object, 32 MiB and an eighth, nothing holds it.
    std::uint64_t limit = (mib + 32) * 8 / 7;
    ASSERT_FALSE(restores(limit));
    while (!restores(++limit)) {
      ASSERT_LT(limit, (mib + 40) * 8 / 7);
    }
    EXPECT_TRUE(tampers(limit)) << limit << " MiB";
    EXPECT_FALSE(tampers(limit - 2)) << limit - 2 << " MiB";
  }
}

// Objects of several sizes below 32 MiB and above it, restored to staging in groups from one that
// cannot hold the largest of them to one that holds several but not all: each group either
// restores every file whole or refuses the largest object with one line before anything is
// written. Freed objects used to stay with the allocator, which takes blocks below 32 MiB from
// its heaps once it has freed a larger one: the parts after the first held the parts before
// besides their own, and the group killed the restore after its report and some of its files
// (status 137). Given back between the parts from every arena's free blocks but not from the tops
// of the heaps of the threads' own arenas, the objects below 32 MiB were still killed so in
// groups of 128 to 176 MiB.
TEST_F(CgroupRestoreTest, ObjectsOfSeveralSizesAreRestoredOrRefusedInGroupsOfEverySize) {
  const std::map<std::string, std::vector<std::string>> snapshots{
      {"six", files_of("six", {40, 40, 30, 30, 60, 40})},
      {"steps", files_of("steps", {5, 10, 15, 20, 25, 30, 35, 40})},
  };
  std::map<std::string, std::string> manifests;
  for (const auto& [name, files] : snapshots) manifests[name] = backup(files);
  struct Case {
    std::string snapshot;
    std::uint64_t mib;
    bool refused;  // the 60 MiB object cannot fit alone
  };
  const Case cases[] = {
      {"six", 100, true},  {"six", 120, false},   {"six", 124, false},   {"six", 164, false},
      {"six", 256, false}, {"steps", 120, false}, {"steps", 136, false}, {"steps", 168, false},
  };
  const fs::path out = path("out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot + " in " + std::to_string(c.mib) + " MiB");
    const auto group = group_of(c.mib);
    ASSERT_TRUE(group);
    const Transcript t = group->run(
        restore_args(manifests[c.snapshot], "restore-to-staging", {"--out", out.string()}));
    if (c.refused) {
      EXPECT_EQ(t.status, 1);
      EXPECT_EQ(mask(t.out), kDecision);
      EXPECT_THAT(t.err, ::testing::MatchesRegex("error: storage error reading object "
                                                 "[-0-9a-f]{36}: cannot hold 62914576 bytes in "
                                                 "memory\n"));
      EXPECT_FALSE(fs::exists(out));
    } else {
      expect_restored(t, out, snapshots.at(c.snapshot));
    }
    fs::remove_all(out);
  }
}

// Two restores at once in one group, each of which the group holds only in parts, the second
// started once the first holds some of its objects: they take turns, and both restore every file
// whole. Each used to count only its own memory against the group, so that together they held
// twice what it could give, and the group killed them (status 137).
TEST_F(CgroupRestoreTest, TwoRestoresAtOnceInOneGroupTakeTurns) {
  const std::vector<std::string> names = files_of("six", {40, 40, 30, 30, 60, 40});
  const std::string manifest = backup(names);
  const auto group = group_of(164);
  ASSERT_TRUE(group);
  Child first =
      group->start(restore_args(manifest, "restore-to-staging", {"--out", path("first").string()}));
  EXPECT_TRUE(eventually([&] { return first.exited() || group->usage() > 40 * kMiB; }));
  Child second = group->start(
      restore_args(manifest, "restore-to-staging", {"--out", path("second").string()}));
  expect_restored(first.wait(), path("first"), names);
  Transcript t = second.wait();
  // The second may have waited long enough to say so.
  const std::string waited = turn_notice(*group);
  if (t.err.starts_with(waited)) t.err.erase(0, waited.size());
  expect_restored(t, path("second"), names);
}

// A command whose group's turn another holds says once, after a second, what it waits for, and
// finishes once the turn is free, here when the process that held it is killed; a command that
// holds no memory by the budget (verify) does not wait at all.
TEST_F(CgroupRestoreTest, ARestoreWaitingForItsGroupsTurnSaysSoAndFinishesOnceItIsFree) {
  const std::vector<std::string> names = files_of("small", {1, 1});
  const std::string manifest = backup(names);
  // The turn as a command of root takes it, in the directory the program would make.
  ASSERT_TRUE(::mkdir(MemoryCgroup::kRootTurnDirectory, 0700) == 0 || errno == EEXIST);
  const fs::path lock = group_->turn_lock_file();
  ::close(::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  Child holder = hold_locks({lock});
  ASSERT_TRUE(eventually([&] { return holder.err_so_far() == lock.string() + "\nready\n"; }));
  Child restore =
      group_->start(restore_args(manifest, "restore-to-staging", {"--out", path("out").string()}));
  const std::string notice = turn_notice(*group_);
  EXPECT_TRUE(eventually([&] { return restore.exited() || restore.err_so_far() == notice; }));
  EXPECT_FALSE(restore.exited());
  const Transcript verified =
      group_->run({"verify", "--manifest", manifest, "--state", state_path().string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  Transcript t = restore.wait();
  EXPECT_EQ(t.err, notice);
  t.err.clear();
  expect_restored(t, path("out"), names);
}

// Restores whose --out is on a tmpfs (a directory in /dev/shm), whose files stay in memory that
// the group holds and cannot give back without swap.
class MemoryFileSystemRestoreTest : public CgroupRestoreTest {
 protected:
  void SetUp() override {
    RestoreMemoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string place = "/dev/shm/norvo-test-XXXXXX";
    if (!in_memory("/dev/shm") || ::mkdtemp(place.data()) == nullptr) {
      GTEST_SKIP() << "no tmpfs at /dev/shm to restore into";
    }
    shm_ = place;
    make_group();
  }
  void TearDown() override {
    std::error_code ec;
    if (!shm_.empty()) fs::remove_all(shm_, ec);
  }

  fs::path shm_;
};

// A restore to a tmpfs counts the files it writes there, which stay in the group's memory, with
// its objects: objects of 40 to 60 MiB in groups too small for the objects and their files
// together are refused before anything is written, naming what the files take, and in groups
// that hold the files and one part of the objects beside them, restored whole, a part at a time.
// (--out itself is not made yet: the tmpfs is found above it.) When the budget left the files
// out, learnt once before any was written, the files and the objects together outgrew every one
// of these groups, and the system killed the restore (status 137).
TEST_F(MemoryFileSystemRestoreTest, ARestoreToATmpfsEndsWholeOrRefusedInAGroupOfEverySize) {
  const std::map<std::string, std::vector<std::string>> snapshots{
      {"four", files_of("four", {40, 40, 40, 40})},
      {"six", files_of("six", {40, 40, 30, 30, 60, 40})},
  };
  std::map<std::string, std::string> manifests;
  for (const auto& [name, files] : snapshots) manifests[name] = backup(files);
  struct Case {
    std::string snapshot;
    std::uint64_t mib;
    bool refused;
  };
  const Case cases[] = {
      {"four", 256, true}, {"four", 320, false}, {"six", 256, true}, {"six", 448, false}};
  const fs::path out = shm_ / "out" / "files";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot + " in " + std::to_string(c.mib) + " MiB");
    const Transcript t = group_of(c.mib)->run(
        restore_args(manifests[c.snapshot], "restore-to-staging", {"--out", out.string()}));
    if (c.refused) {
      EXPECT_EQ(t.status, 1);
      EXPECT_EQ(mask(t.out), kDecision);
      EXPECT_THAT(t.err, ::testing::MatchesRegex(
                             "error: storage error reading object [-0-9a-f]{36}: cannot hold "
                             "[0-9]+ bytes in memory: [0-9]+ for the object and [0-9]+ for the "
                             "files the restore writes to " +
                             out.string() + ", which its file system keeps in memory\n"));
      EXPECT_FALSE(fs::exists(shm_ / "out"));
    } else {
      expect_restored(t, out, snapshots.at(c.snapshot));
    }
    fs::remove_all(shm_ / "out");
  }
}

// Many small files to a tmpfs, each counted as the kernel keeps it: its page, and 2 KiB for its
// inode and name. 5,000 files of 4 KiB, which take 19.5 MiB of the group's tmpfs pages and some
// 5 MiB of its kernel memory once written, are restored whole in a group of 92 MiB (from 76 MiB
// up, measured). Counted as three pages each (its object's 16 bytes more in whole pages, and a
// page for itself), 58.6 MiB in all, they were refused in every group below 110 MiB.
TEST_F(MemoryFileSystemRestoreTest, SmallFilesAreCountedAsTheGroupHoldsThem) {
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    names.push_back("small-" + std::to_string(i));
    make_file(names.back(), 4096, names.back());
  }
  const std::string manifest = backup(names);
  const fs::path out = shm_ / "out";
  const Transcript t =
      group_of(92)->run(restore_args(manifest, "restore-to-staging", {"--out", out.string()}));
  expect_restored(t, out, names);
}

}  // namespace
}  // namespace norvobackup::cli::e2e
