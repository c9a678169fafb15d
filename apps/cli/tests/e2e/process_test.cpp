// The program as a process meets its surroundings: memory that runs out, resource limits and
// signals, core files, what other users see of its arguments, and a standard output that fails.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/keys.hpp"
#include "e2e/memory_limits.hpp"

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Address space for a child under a memory limit: ample for the program itself, far too little
// for the files the tests hand it.
constexpr rlim_t kAddressSpace = rlim_t{128} << 20;

constexpr std::string_view kFullDisk =
    "error: failed to write standard output: No space left on device (os error 28)\n";

// A descriptor the test holds for a child's standard output, closed at the end of the test.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) { EXPECT_GE(fd_, 0); }
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Descriptor dev_full() { return Descriptor(::open("/dev/full", O_WRONLY | O_CLOEXEC)); }

// The write end of a pipe whose reader has already gone.
Descriptor closed_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  return Descriptor(fds[1]);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A control plane with one snapshot of one file on a test-fixture target (its object in the
// state) and a local-filesystem target with a job of its own.
class ProcessTest : public KeysTest {
 protected:
  void SetUp() override {
    const Transcript init = run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    master_key_ = after(init.out, "  master key:  ");
    fixture_ = created(run({"target", "create", "--name", "f", "--type", "test-fixture"}),
                       "created target ");
    job_ = created(run({"job", "create", "--name", "j", "--target", fixture_}), "created job ");
    write_file(path("a.txt"), "alpha\n");
    const Transcript backup = run({"run", "--job", job_, "--file", path("a.txt").string()});
    ASSERT_EQ(backup.status, 0) << backup.err;
    manifest_ = after(backup.out, "  manifest:       ");
    const std::string text = read_file(state_path());
    const std::size_t objects = text.find("\"objects\": {");
    ASSERT_NE(objects, std::string::npos);
    object_ = text.substr(text.find('"', objects + 12) + 1, 36);
    local_ = created(run({"target", "create", "--name", "l", "--type", "local-filesystem", "--path",
                          path("objects").string()}),
                     "created target ");
    local_job_ = created(run({"job", "create", "--name", "k", "--target", local_}), "created job ");
  }

  static std::string created(const Transcript& t, std::string_view prefix) {
    EXPECT_EQ(t.status, 0) << t.err;
    return after(t.out, prefix);
  }

  std::vector<std::string> with_state(std::vector<std::string> args) const {
    args.push_back("--state");
    args.push_back(state_path().string());
    return args;
  }

  // A sparse file of `size` bytes: it takes no room on disk.
  fs::path sparse_file(std::string_view name, std::uint64_t size) const {
    const fs::path p = path(name);
    write_file(p, "");
    fs::resize_file(p, size);
    return p;
  }

  // A restore of the snapshot in `mode` under the allow ruleset, with a trust store (trust.json)
  // that trusts its signer.
  std::vector<std::string> restore_args(std::string_view mode) const {
    const fs::path data = NORVO_E2E_DATA_DIR;
    write_file(path("trust.json"), data_trust_store());
    return with_state({"restore", "--manifest", manifest_, "--mode", std::string(mode),
                       "--master-key", master_key_, "--policy-ruleset",
                       (data / "allow.signed.json").string(), "--trust-store",
                       path("trust.json").string()});
  }

  // A FIFO that nobody writes to yet: whoever opens it for reading waits.
  fs::path fifo(std::string_view name) const {
    const fs::path p = path(name);
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }

  std::string master_key_;
  std::string fixture_;
  std::string job_;
  std::string manifest_;
  std::string object_;
  std::string local_;
  std::string local_job_;
};

// Opens `fifo` for writing once a reader has it open: the program has got as far as reading it.
// The descriptor keeps the reader waiting for data until it is closed.
Descriptor writer_once_read(const fs::path& fifo) {
  int fd = -1;
  EXPECT_TRUE(eventually([&] {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  }));
  return Descriptor(fd);
}

std::string read_proc(pid_t pid, std::string_view what) {
  return read_file(fs::path("/proc") / std::to_string(pid) / what);
}

// --- Memory that cannot be had ------------------------------------------------------------------

class MemoryTest : public ProcessTest {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
    ProcessTest::SetUp();
  }
  Transcript limited(const std::vector<std::string>& args) const {
    return run(args, {.limits = {{RLIMIT_AS, kAddressSpace}}});
  }
};

TEST_F(MemoryTest, AFileLargerThanMemoryIsRefusedByNameAndSizeWithNothingStored) {
  const fs::path big = sparse_file("big", std::uint64_t{100} << 30);
  const std::string before = read_file(state_path());
  for (const std::string& job : {job_, local_job_}) {
    const Transcript t =
        limited({"run", "--job", job, "--file", path("a.txt").string(), "--file", big.string()});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "error: failed to read " + big.string() +
                         ": cannot hold 107374182400 bytes in memory\n");
  }
  EXPECT_EQ(read_file(state_path()), before);
  EXPECT_FALSE(fs::exists(path("objects")));
}

// The files of a run count together. Under an address space of 256 MiB the program holds no
// more than 256 MiB less its own size (some 15 MiB), 32 MiB and an eighth: about 177 MiB of
// files. Each of three files of 65 MiB fits alone (the missing file after it is what fails);
// together they do not, and the third is refused before anything is stored.
TEST_F(MemoryTest, FilesThatFitOneByOneButNotTogetherAreRefusedBeforeAnythingIsStored) {
  constexpr std::uint64_t kSize = std::uint64_t{65} << 20;
  const RunOptions options{.limits = {{RLIMIT_AS, rlim_t{256} << 20}}};
  const std::vector<fs::path> files{sparse_file("one", kSize), sparse_file("two", kSize),
                                    sparse_file("three", kSize)};
  const std::string before = read_file(state_path());
  for (const fs::path& file : files) {
    const Transcript alone =
        run({"run", "--job", local_job_, "--file", file.string(), "--file", path("none").string()},
            options);
    EXPECT_EQ(alone.err, "error: failed to read " + path("none").string() +
                             ": No such file or directory (os error 2)\n");
  }
  const Transcript t = run({"run", "--job", local_job_, "--file", files[0].string(), "--file",
                            files[1].string(), "--file", files[2].string()},
                           options);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "error: failed to read " + files[2].string() + ": cannot hold " +
                       std::to_string(kSize) + " bytes in memory\n");
  EXPECT_EQ(read_file(state_path()), before);
  EXPECT_FALSE(fs::exists(path("objects")));
}

TEST_F(MemoryTest, AnEndlessStreamIsRefusedWithTheSizeReached) {
  const std::string before = read_file(state_path());
  const Transcript t = limited({"run", "--job", local_job_, "--file", "/dev/zero"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_THAT(t.err, MatchesRegex("error: failed to read /dev/zero: cannot hold more than "
                                  "[0-9]+ bytes in memory\n"));
  EXPECT_EQ(read_file(state_path()), before);
  EXPECT_FALSE(fs::exists(path("objects")));
}

// The state file and the documents are read by the same reader: whatever their messages say,
// one error line and status 1, never an abort.
TEST_F(MemoryTest, AnEndlessStateFileOrTrustStoreEndsWithOneErrorLine) {
  const std::string before = read_file(state_path());
  const std::vector<std::vector<std::string>> commands{
      {"doctor", "--state", "/dev/zero"},
      {"verify", "--manifest", manifest_, "--state", "/dev/zero"},
      {"ruleset", "sign", "--input", "/dev/zero", "--signing-key", "k", "--out", "o",
       "--passphrase", "p"},
      with_state({"restore", "--manifest", manifest_, "--master-key", master_key_,
                  "--policy-ruleset", (fs::path(NORVO_E2E_DATA_DIR) / "allow.signed.json").string(),
                  "--trust-store", "/dev/zero"}),
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    const Transcript t = run_program(args, {.limits = {{RLIMIT_AS, kAddressSpace}}});
    EXPECT_EQ(t.status, 1);
    EXPECT_THAT(t.err, MatchesRegex("error: [^\n]*/dev/zero[^\n]*\n"));
  }
  EXPECT_EQ(read_file(state_path()), before);
  EXPECT_FALSE(fs::exists(path("o")));
}

// The program in a control group of 256 MiB. Without knowing of the group, the program read
// on past it and the system killed it without a word (status 137).
class CgroupMemoryTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    group_ = MemoryCgroup::create(std::uint64_t{256} << 20, why);
    if (!group_) GTEST_SKIP() << why;
  }

  // Runs the program in the group with `args` and the state.
  Transcript grouped(std::vector<std::string> args) const {
    return group_->run(with_state(std::move(args)));
  }

  std::unique_ptr<MemoryCgroup> group_;
};

TEST_F(CgroupMemoryTest, WhatTheGroupCannotHoldIsRefusedWithItsMessage) {
  const fs::path big = sparse_file("big", std::uint64_t{10} << 30);
  const std::string before = read_file(state_path());
  const Transcript stream = grouped({"run", "--job", local_job_, "--file", "/dev/zero"});
  EXPECT_EQ(stream.status, 1);
  EXPECT_EQ(stream.out, "");
  EXPECT_THAT(stream.err, MatchesRegex("error: failed to read /dev/zero: cannot hold more than "
                                       "[0-9]+ bytes in memory\n"));
  const Transcript file = grouped({"run", "--job", job_, "--file", big.string()});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.out, "");
  EXPECT_EQ(file.err, "error: failed to read " + big.string() +
                          ": cannot hold 10737418240 bytes in memory\n");
  EXPECT_EQ(read_file(state_path()), before);
  EXPECT_FALSE(fs::exists(path("objects")));
}

// The group's 256 MiB leave some 180 MiB for files: each of three files of 100 MiB fits alone
// (the missing file after it is what fails), but not two together, and the second is refused
// before anything is stored. Read together they went past the group's limit.
TEST_F(CgroupMemoryTest, FilesThatFitOneByOneButNotTogetherAreRefusedWithinTheGroup) {
  constexpr std::uint64_t kSize = std::uint64_t{100} << 20;
  const std::vector<fs::path> files{sparse_file("one", kSize), sparse_file("two", kSize),
                                    sparse_file("three", kSize)};
  const std::string before = read_file(state_path());
  for (const fs::path& file : files) {
    const Transcript alone = grouped(
        {"run", "--job", local_job_, "--file", file.string(), "--file", path("none").string()});
    EXPECT_EQ(alone.err, "error: failed to read " + path("none").string() +
                             ": No such file or directory (os error 2)\n");
  }
  const Transcript t = grouped({"run", "--job", local_job_, "--file", files[0].string(), "--file",
                                files[1].string(), "--file", files[2].string()});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "error: failed to read " + files[1].string() + ": cannot hold " +
                       std::to_string(kSize) + " bytes in memory\n");
  EXPECT_EQ(read_file(state_path()), before);
  EXPECT_FALSE(fs::exists(path("objects")));
}

// What the program keeps beside the files is enough: a file as large as the group allows is
// backed up within it. The largest is found by halving, each size tried with a missing file
// after it (the missing file is the error when the size fits), starting from what a stream
// reached (a stream stops between half the cap and the cap, its buffer doubling). What the
// program may hold is the group's limit less its own resident size at that moment, which moves
// by some pages from one run to the next (a spread of 170 KB over fifteen searches seen here):
// the file backed up is a little below the largest found, lest the run after the search refuse
// the very size it took.
TEST_F(CgroupMemoryTest, AFileAsLargeAsTheGroupAllowsIsBackedUpWithinIt) {
  const Transcript stream = grouped({"run", "--job", local_job_, "--file", "/dev/zero"});
  const std::string reached = "cannot hold more than ";
  const std::size_t at = stream.err.find(reached);
  ASSERT_NE(at, std::string::npos) << stream.err;
  std::uint64_t fits = std::stoull(stream.err.substr(at + reached.size()));
  std::uint64_t refused = 2 * fits + 64;
  const fs::path file = path("largest");
  while (refused - fits > (std::uint64_t{1} << 20)) {
    const std::uint64_t size = fits + (refused - fits) / 2;
    sparse_file("largest", size);
    const Transcript t = grouped(
        {"run", "--job", local_job_, "--file", file.string(), "--file", path("none").string()});
    ASSERT_EQ(t.status, 1) << t.err;
    (t.err.find(path("none").string()) != std::string::npos ? fits : refused) = size;
  }
  constexpr std::uint64_t kResidentSpread = std::uint64_t{2} << 20;
  sparse_file("largest", fits - kResidentSpread);
  const Transcript t = grouped({"run", "--job", local_job_, "--file", file.string()});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_THAT(t.out, HasSubstr("  stored:         1 object(s)"));
}

// --- Limits and signals -------------------------------------------------------------------------

// A write past the file-size limit is an error the command handles: the temporary file that
// held the object (or the state, keys and all) is removed, and the state stays as it was.
TEST_F(ProcessTest, AFileSizeLimitEndsARunWithAnErrorAndLeavesNoTemporaryFile) {
  write_file(path("big.bin"), std::string(256 * 1024, 'b'));
  const std::string before = read_file(state_path());
  const std::vector<std::string> before_names = names_in(dir());
  for (const std::string& job : {local_job_, job_}) {
    SCOPED_TRACE(job == job_ ? "objects in the state" : "objects on disk");
    const Transcript t = run({"run", "--job", job, "--file", path("big.bin").string()},
                             {.limits = {{RLIMIT_FSIZE, 64 * 1024}}});
    EXPECT_EQ(t.status, 1);
    EXPECT_THAT(t.err, MatchesRegex("error: [^\n]*File too large \\(os error 27\\)\n"));
    EXPECT_EQ(read_file(state_path()), before);
  }
  EXPECT_EQ(names_in(path("objects")), std::vector<std::string>{});
  std::vector<std::string> after_names = names_in(dir());
  std::erase(after_names, "objects");
  EXPECT_EQ(after_names, before_names);
}

// The kernel writes a core file of this program where it writes one of any other: then the
// program, killed while it holds the keys, must leave none.
TEST_F(ProcessTest, AKilledProcessLeavesNoCoreFile) {
  const RunOptions options{.cwd = path("cores"), .limits = {{RLIMIT_CORE, RLIM_INFINITY}}};
  fs::create_directory(path("cores"));
  {
    Child control = start({"60"}, options, "/bin/sleep");
    ASSERT_TRUE(eventually([&] { return read_proc(control.pid(), "comm") == "sleep\n"; }));
    ::kill(control.pid(), SIGABRT);
    EXPECT_EQ(control.wait().status, 128 + SIGABRT);
  }
  if (names_in(path("cores")).empty()) GTEST_SKIP() << "this system writes no core files here";
  for (const std::string& name : names_in(path("cores"))) fs::remove(path("cores") / name);

  const fs::path input = fifo("input");
  Child child = start(with_state({"run", "--job", local_job_, "--file", input.string()}), options);
  const Descriptor writer = writer_once_read(input);
  ::kill(child.pid(), SIGABRT);
  EXPECT_EQ(child.wait().status, 128 + SIGABRT);
  EXPECT_EQ(names_in(path("cores")), std::vector<std::string>{});
}

// --- Secrets on the command line ----------------------------------------------------------------

// Other users read a process's arguments (`ps`, /proc/<pid>/cmdline). Once the program runs, the
// values of --master-key and --passphrase are overwritten there, in both forms; every other
// argument stays as typed.
TEST_F(ProcessTest, OthersNoLongerSeeTheKeyOrPassphraseOnTheCommandLine) {
  const fs::path ruleset = fifo("ruleset");
  const fs::path input = fifo("input");
  const std::string hidden_key(master_key_.size(), 'x');
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // what /proc/<pid>/cmdline holds once the program runs
    fs::path blocks_on;
  };
  const std::string store = path("trust.json").string();
  const std::vector<Case> cases{
      {with_state({"restore", "--manifest", manifest_, "--master-key", master_key_,
                   "--policy-ruleset", ruleset.string(), "--trust-store", store}),
       with_state({"restore", "--manifest", manifest_, "--master-key", hidden_key,
                   "--policy-ruleset", ruleset.string(), "--trust-store", store}),
       ruleset},
      {with_state({"restore", "--manifest", manifest_, "--master-key=" + master_key_,
                   "--policy-ruleset", ruleset.string(), "--trust-store", store}),
       with_state({"restore", "--manifest", manifest_, "--master-key=" + hidden_key,
                   "--policy-ruleset", ruleset.string(), "--trust-store", store}),
       ruleset},
      {{"ruleset", "sign", "--passphrase", "open sesame", "--input", input.string(),
        "--signing-key", "k", "--out", "o"},
       {"ruleset", "sign", "--passphrase", "xxxxxxxxxxx", "--input", input.string(),
        "--signing-key", "k", "--out", "o"},
       input},
      {{"ruleset", "sign", "--input", input.string(), "--passphrase=open sesame", "--signing-key",
        "k", "--out", "o"},
       {"ruleset", "sign", "--input", input.string(), "--passphrase=xxxxxxxxxxx", "--signing-key",
        "k", "--out", "o"},
       input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[3]);
    Child child = start(c.args);
    Descriptor writer = writer_once_read(c.blocks_on);
    std::string want = program_path().string() + '\0';
    for (const std::string& arg : c.shown) want += arg + '\0';
    EXPECT_EQ(read_proc(child.pid(), "cmdline"), want);
    writer.reset();  // an empty document: the command fails reading it, and ends
    const Transcript t = child.wait();
    EXPECT_EQ(t.status, 1);
    EXPECT_THAT(t.err, HasSubstr("parsing "));
  }
}

// --- The state lock -----------------------------------------------------------------------------

// A command that changes the state never runs without its lock: one that cannot take it ends
// with one line naming the lock file and the system's reason, before it stores or saves anything.
// The commands that only read take no lock and run as ever.
TEST_F(ProcessTest, CommandsThatChangeTheStateNeverRunWithoutItsLock) {
  const fs::path data = NORVO_E2E_DATA_DIR;
  write_file(path("trust.json"), data_trust_store());
  ASSERT_EQ(run({"job", "disable", "--job", local_job_}).status, 0);
  // A lock file that no one can open for writing or reading as a lock: a directory.
  const fs::path lock = state_path().string() + ".lock";
  fs::remove(lock);
  fs::create_directory(lock);
  const std::string state = read_file(state_path());
  const std::vector<std::string> names = names_in(dir());

  const std::vector<std::vector<std::string>> changing{
      with_state({"target", "create", "--name", "n", "--type", "test-fixture"}),
      with_state({"target", "test", "--target", fixture_}),
      with_state({"target", "disable", "--target", fixture_}),
      with_state({"job", "create", "--name", "n", "--target", fixture_}),
      with_state({"job", "disable", "--job", job_}),
      with_state({"job", "enable", "--job", local_job_}),
      with_state({"run", "--job", job_, "--file", path("a.txt").string()}),
      with_state({"retention", "apply", "--manifest", manifest_, "--legal-hold"}),
      with_state({"retention", "release-hold", "--manifest", manifest_, "--confirm"}),
      with_state({"debug-tamper-object", "--object", object_}),
  };
  for (const auto& args : changing) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Transcript t = run_program(args);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "error: failed to lock " + lock.string() + ": Is a directory (os error 21)\n");
  }
  EXPECT_EQ(read_file(state_path()), state);
  EXPECT_EQ(names_in(dir()), names);

  const std::vector<std::vector<std::string>> reading{
      with_state({"doctor"}),
      with_state({"verify", "--manifest", manifest_}),
      with_state({"restore", "--manifest", manifest_, "--mode", "verify-only", "--master-key",
                  master_key_, "--policy-ruleset", (data / "allow.signed.json").string(),
                  "--trust-store", path("trust.json").string()}),
  };
  for (const auto& args : reading) {
    SCOPED_TRACE(args.front());
    const Transcript t = run_program(args);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
  }
}

// --- Standard output that fails -----------------------------------------------------------------

// init's report is the one display of the master key: when it cannot be shown, nothing is kept,
// not even the directories made for the state file.
TEST_F(ProcessTest, InitWhoseReportCannotBeShownCreatesNothing) {
  const fs::path fresh = path("new/dir/state.json");
  {
    const Descriptor full = dev_full();
    const Transcript t = run({"init", "--state", fresh.string()}, {.stdout_fd = full.get()}, false);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, kFullDisk);
  }
  {
    const Descriptor pipe = closed_pipe();
    const Transcript t = run({"init", "--state", fresh.string()}, {.stdout_fd = pipe.get()}, false);
    EXPECT_EQ(t.status, 1);  // not killed by SIGPIPE
    EXPECT_EQ(t.err, "error: failed to write standard output: Broken pipe (os error 32)\n");
  }
  {
    // Standard output closed from the start: no file the command opens may take its place.
    const Transcript t = run({"init", "--state", fresh.string()}, {.stdout_fd = -1}, false);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "error: failed to write standard output: Bad file descriptor (os error 9)\n");
  }
  EXPECT_FALSE(fs::exists(path("new")));
}

// Every command that changes something checks its report before the change: the state, the
// target directory and the files a command writes stay as they were.
TEST_F(ProcessTest, ChangingCommandsWhoseReportCannotBeShownChangeNothing) {
  const fs::path data = NORVO_E2E_DATA_DIR;
  write_file(path("allow.json"), ruleset_json("allow"));
  write_file(path("store.json"), "{\"signers\": []}");
  const std::string pubkey = read_file(data / "ruleset-key.pub").substr(0, 64);
  const std::vector<std::vector<std::string>> commands{
      with_state({"target", "create", "--name", "n", "--type", "test-fixture"}),
      with_state({"target", "test", "--target", fixture_}),
      with_state({"target", "disable", "--target", fixture_}),
      with_state({"job", "create", "--name", "n", "--target", fixture_}),
      with_state({"job", "disable", "--job", job_}),
      with_state({"run", "--job", job_, "--file", path("a.txt").string()}),
      with_state({"run", "--job", local_job_, "--file", path("a.txt").string()}),
      with_state({"retention", "apply", "--manifest", manifest_, "--legal-hold"}),
      with_state({"retention", "release-hold", "--manifest", manifest_, "--confirm"}),
      with_state({"debug-tamper-object", "--object", object_}),
      {"ruleset", "keygen", "--out", path("new-key.json").string(), "--passphrase", "p"},
      {"ruleset", "sign", "--input", path("allow.json").string(), "--signing-key",
       (data / "ruleset-key.json").string(), "--out", path("new.signed.json").string(),
       "--passphrase", std::string(kPassphrase)},
      {"trust", "add", "--store", path("store.json").string(), "--name", "n", "--pubkey", pubkey},
      {"trust", "add", "--store", path("new-store.json").string(), "--name", "n", "--pubkey",
       pubkey},
  };
  const std::string state = read_file(state_path());
  const std::vector<std::string> names = names_in(dir());
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Descriptor full = dev_full();
    const Transcript t = run_program(args, {.stdout_fd = full.get()});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, kFullDisk);
    EXPECT_EQ(read_file(state_path()), state);
    EXPECT_EQ(read_file(path("store.json")), "{\"signers\": []}");
  }
  std::vector<std::string> after_names = names_in(dir());
  std::erase(after_names, "objects");  // the local run opened its target directory
  EXPECT_EQ(after_names, names);
  EXPECT_EQ(names_in(path("objects")), std::vector<std::string>{});
}

// A restore that writes plaintext shows its decision and report lines before the first file:
// when they cannot be shown, it writes nothing, not even --out, and says why.
TEST_F(ProcessTest, ARestoreWhoseReportCannotBeShownWritesNoPlaintext) {
  std::vector<std::string> args = restore_args("restore-to-staging");
  args.insert(args.end(), {"--out", path("restored").string()});
  {
    const Descriptor full = dev_full();
    const Transcript t = run_program(args, {.stdout_fd = full.get()});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, kFullDisk);
  }
  {
    const Descriptor pipe = closed_pipe();
    const Transcript t = run_program(args, {.stdout_fd = pipe.get()});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "error: failed to write standard output: Broken pipe (os error 32)\n");
  }
  EXPECT_FALSE(fs::exists(path("restored")));
  const Transcript t = run_program(args);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(read_file(after(t.out, "  wrote ")), "alpha\n");
}

// A command that only reads, whose reader stopped reading (`| head -1`), ends quietly with
// status 1, as the usual command-line tools do; any other failure to write is an error.
TEST_F(ProcessTest, ReadOnlyCommandsIntoAClosedPipeEndQuietlyAndIntoAFullDiskWithAnError) {
  const std::vector<std::vector<std::string>> commands{
      with_state({"doctor"}),
      with_state({"verify", "--manifest", manifest_}),
      restore_args("verify-only"),
      {"trust", "list", "--store", path("none.json").string()},
      {"--version"},
      {"help", "restore"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    {
      const Descriptor pipe = closed_pipe();
      const Transcript t = run_program(args, {.stdout_fd = pipe.get()});
      EXPECT_EQ(t.status, 1);
      EXPECT_EQ(t.err, "");
    }
    const Descriptor full = dev_full();
    const Transcript t = run_program(args, {.stdout_fd = full.get()});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, kFullDisk);
  }
}

}  // namespace
}  // namespace norvobackup::cli::e2e
