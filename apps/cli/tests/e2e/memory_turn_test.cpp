// The turns that the commands holding memory by the budget take in a memory control group, as
// another user meets them, and as the other commands of the state do. Another user can open no
// lock a command waits for, so it can hold up no command, whatever it locks, and a place for the
// locks that it made first is never used; a command that waits for its turn holds no state lock.
// Needs root (to make the group and to be the other user) and a memory control group; skips
// elsewhere.
#include "norvo/os/memory_turn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/keys.hpp"
#include "e2e/memory_limits.hpp"

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody: the user who tries to hold the commands up
constexpr gid_t kOtherGroup = 65534;
// A user of the program other than root, whose place for its locks is under /tmp.
constexpr uid_t kUser = 65533;
constexpr gid_t kUserGroup = 65533;

// How long a command that waits for nothing may take here, on a busy machine; a command held up
// by another user would wait without end.
constexpr std::chrono::seconds kPatience{60};

// The files (symbolic links left out) of `dir` and, `depth` levels down, of the directories in
// it, as root sees them.
void add_files(const fs::path& dir, int depth, std::vector<fs::path>& files) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    const fs::file_type type = it->symlink_status(gone).type();
    if (type == fs::file_type::regular) files.push_back(it->path());
    if (type == fs::file_type::directory && depth > 1) add_files(it->path(), depth - 1, files);
  }
}

// Lines of `err` that are not a wait for a turn or a lock of this user's own: a command of the
// test may wait a moment for another of the test's commands.
std::string without_own_waits(const std::string& err) {
  std::istringstream lines(err);
  std::string rest;
  for (std::string line; std::getline(lines, line);) {
    const bool own_turn = line.find(" (lock " + std::string(MemoryCgroup::kRootTurnDirectory) +
                                    "/") != std::string::npos;
    const bool state_lock = line.ends_with("state.json.lock)");
    if (!line.starts_with("waiting for another command to finish with ") ||
        !(own_turn || state_lock)) {
      rest += line + "\n";
    }
  }
  return rest;
}

class MemoryTurnUserTest : public KeysTest {
 protected:
  void SetUp() override {
    std::string why;
    group_ = MemoryCgroup::create(std::uint64_t{256} << 20, why);
    if (!group_) GTEST_SKIP() << why;
    // Another user may reach what the test makes but the state, which init keeps in a directory
    // of its own (mode 0700), as it makes .norvobackup.
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    set_state_path(path("private") / "state.json");
  }

  void TearDown() override {
    for (const fs::path& made : made_) {
      std::error_code ec;
      fs::remove_all(made, ec);
    }
  }

  // A control plane with a local target and a job, the trust store of the test data, and two
  // snapshots, of one file each; the arguments of a restore to staging of the first, and the
  // object of the second.
  struct Plane {
    std::string target;
    std::string job;
    std::vector<std::string> restore;
    std::string second_object;
  };
  Plane make_plane() {
    Plane plane;
    const Transcript init = run({"init"});
    EXPECT_EQ(init.status, 0) << init.err;
    Transcript t = run({"target", "create", "--name", "disk", "--type", "local-filesystem",
                        "--path", path("objects").string()});
    EXPECT_EQ(t.status, 0) << t.err;
    plane.target = after(t.out, "created target ");
    t = run({"job", "create", "--name", "nightly", "--target", plane.target});
    EXPECT_EQ(t.status, 0) << t.err;
    plane.job = after(t.out, "created job ");
    write_file(path("first.txt"), "alpha\n");
    write_file(path("second.txt"), "beta\n");
    t = run({"run", "--job", plane.job, "--file", "first.txt"}, {.cwd = dir()});
    EXPECT_EQ(t.status, 0) << t.err;
    const std::string manifest = after(t.out, "  manifest:       ");
    std::vector<fs::path> objects;
    add_files(path("objects"), 1, objects);
    t = run({"run", "--job", plane.job, "--file", "second.txt"}, {.cwd = dir()});
    EXPECT_EQ(t.status, 0) << t.err;
    for (const fs::directory_entry& object : fs::directory_iterator(path("objects"))) {
      if (object.path() != objects.at(0)) plane.second_object = object.path().stem().string();
    }
    const fs::path data = NORVO_E2E_DATA_DIR;
    write_file(path("trust.json"), data_trust_store());
    plane.restore = {"restore",
                     "--manifest",
                     manifest,
                     "--mode",
                     "restore-to-staging",
                     "--master-key",
                     after(init.out, "  master key:  "),
                     "--policy-ruleset",
                     (data / "allow.signed.json").string(),
                     "--trust-store",
                     path("trust.json").string(),
                     "--out",
                     path("out").string(),
                     "--state",
                     state_path().string()};
    return plane;
  }

  // A directory of the other user at `path` that anyone may write, as it would make one where a
  // command of another user might keep its locks, with a lock file in it for the group (by the
  // name the command would give it) that anyone may open, unless `empty`; removed when the test
  // ends.
  void other_users_place(const fs::path& path, bool empty = false) {
    made_.push_back(path);
    fs::remove_all(path);  // left by a test that was killed
    ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(::chown(path.c_str(), kOther, kOtherGroup), 0);
    if (empty) return;
    const fs::path lock = path / norvo::os::memory_turn_file_name(group_->dir());
    write_file(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
    ASSERT_EQ(::chown(lock.c_str(), kOther, kOtherGroup), 0);
  }

  std::unique_ptr<MemoryCgroup> group_;
  std::vector<fs::path> made_;
};

// The other user locks every file it can open: those of the group and of each group above it
// (the limit files among them, which once were the turn), the program's own lock directory, the
// places under /tmp that it made first where a command of root might have looked for its locks,
// and everything the test made. A run, a restore and a debug-tamper-object in the group, all at
// once, and a job create outside it while they run, each finish without waiting. When the turn
// was a lock on the group's limit file, the three in the group waited for as long as that user
// held it, and the run or the tamper that waited with the state lock held kept the job create
// waiting too.
TEST_F(MemoryTurnUserTest, AnotherUserHoldingEveryLockItCanOpenHoldsUpNoCommand) {
  const Plane plane = make_plane();
  write_file(path("third.txt"), "gamma\n");
  other_users_place(fs::path("/tmp") / "zirirariduvudu");
  other_users_place(fs::path("/tmp") / "zirirariduvudu-0");

  std::vector<fs::path> files;
  for (fs::path group = group_->dir(); group.parent_path() != "/sys/fs/cgroup";
       group = group.parent_path()) {
    add_files(group, 1, files);
  }
  add_files(MemoryCgroup::kRootTurnDirectory, 1, files);
  for (const fs::path& place : made_) add_files(place, 1, files);
  add_files(dir(), 8, files);
  Child holder = hold_locks(files, std::pair{kOther, kOtherGroup});
  ASSERT_TRUE(eventually([&] { return holder.err_so_far().ends_with("ready\n"); }));
  const std::string held = holder.err_so_far();
  ASSERT_NE(held.find(group_->limit_file().string() + "\n"), std::string::npos) << held;
  ASSERT_NE(held.find("/tmp/zirirariduvudu-0/"), std::string::npos) << held;

  std::vector<std::pair<std::string, Child>> commands;
  commands.emplace_back("run", group_->start({"run", "--job", plane.job, "--file", "third.txt",
                                              "--state", state_path().string()},
                                             {.cwd = dir()}));
  commands.emplace_back("restore", group_->start(plane.restore));
  commands.emplace_back("debug-tamper-object",
                        group_->start({"debug-tamper-object", "--object", plane.second_object,
                                       "--state", state_path().string()}));
  commands.emplace_back("job create", start({"job", "create", "--name", "another", "--target",
                                             plane.target, "--state", state_path().string()}));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    Child& child = command;
    EXPECT_TRUE(eventually([&] { return child.exited(); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())));
  }
  for (auto& [name, child] : commands) {
    SCOPED_TRACE(name);
    if (!child.exited()) continue;
    const Transcript t = child.wait();
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(without_own_waits(t.err), "");
  }
  EXPECT_EQ(read_file(path("out") / "first.txt"), "alpha\n");
}

// A run that waits for its group's turn, which another command of root holds (a long restore,
// say), holds no lock of the state meanwhile: a job create on the same state finishes at once,
// and the run once the turn is free. When the run waited for its turn with the state lock held,
// every changing command of that state waited as long.
TEST_F(MemoryTurnUserTest, ACommandWaitingForItsTurnKeepsNoOtherCommandOfItsStateWaiting) {
  const Plane plane = make_plane();
  write_file(path("third.txt"), "gamma\n");
  ASSERT_TRUE(::mkdir(MemoryCgroup::kRootTurnDirectory, 0700) == 0 || errno == EEXIST);
  const fs::path lock = group_->turn_lock_file();
  ::close(::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  Child holder = hold_locks({lock});
  ASSERT_TRUE(eventually([&] { return holder.err_so_far() == lock.string() + "\nready\n"; }));

  Child backup = group_->start(
      {"run", "--job", plane.job, "--file", "third.txt", "--state", state_path().string()},
      {.cwd = dir()});
  const std::string notice =
      "waiting for another command to finish with the memory of control group " +
      group_->dir().string() + " (lock " + lock.string() + ")\n";
  ASSERT_TRUE(eventually([&] { return backup.exited() || backup.err_so_far() == notice; }));
  Child created = start({"job", "create", "--name", "another", "--target", plane.target, "--state",
                         state_path().string()});
  ASSERT_TRUE(eventually([&] { return created.exited(); }, kPatience));
  const Transcript job = created.wait();
  EXPECT_EQ(job.status, 0) << job.err;
  EXPECT_EQ(job.err, "");
  EXPECT_FALSE(backup.exited());

  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  const Transcript ran = backup.wait();
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, notice);
}

// A user other than root keeps its locks in a directory of its own under /tmp, made with mode
// 0700. What another user made first at that name, a directory
// that anyone may write (empty, or with a lock file for the group that it holds) or a link to
// one, is never used: the user's run finishes without waiting, taking no turn, and makes nothing
// there.
TEST_F(MemoryTurnUserTest, APlaceForTheLocksThatAnotherUserMadeFirstIsNeverUsed) {
  // The user runs a copy of the program (the build may be private to root), on a state of its own.
  const fs::path program = path("zirirariduvudu");
  fs::copy_file(program_path(), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const fs::path home = path("home");
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUserGroup), 0);
  const RunOptions as_user{.cwd = home, .user = std::pair{kUser, kUserGroup}};
  const auto user_run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--state", (home / "state.json").string()});
    return start(args, as_user, program).wait();
  };
  ASSERT_EQ(user_run({"init"}).status, 0);
  Transcript t = user_run({"target", "create", "--name", "disk", "--type", "local-filesystem",
                           "--path", (home / "objects").string()});
  ASSERT_EQ(t.status, 0) << t.err;
  t = user_run({"job", "create", "--name", "nightly", "--target", after(t.out, "created target ")});
  ASSERT_EQ(t.status, 0) << t.err;
  const std::string job = after(t.out, "created job ");
  ASSERT_EQ(user_run({"run", "--job", job, "--file", "/dev/null"}).status, 0);
  const std::vector<std::string> backup{
      "run", "--job", job, "--file", "/dev/null", "--state", (home / "state.json").string()};

  const fs::path place = fs::path("/tmp") / ("zirirariduvudu-" + std::to_string(kUser));
  const fs::path others_place = path("theirs");
  made_.push_back(place);
  struct Case {
    std::string name;
    std::function<void()> make;
    fs::path held;  // the directory whose every file the other user holds
  };
  const Case cases[] = {
      {"a directory that anyone may write", [&] { other_users_place(place); }, place},
      {"an empty directory that anyone may write", [&] { other_users_place(place, true); }, place},
      {"a link to such a directory",
       [&] {
         other_users_place(others_place);
         fs::create_symlink(others_place, place);
         ASSERT_EQ(::lchown(place.c_str(), kOther, kOtherGroup), 0);
       },
       others_place},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::vector<fs::path> files{group_->limit_file()};
    add_files(c.held, 1, files);
    Child holder = hold_locks(files, std::pair{kOther, kOtherGroup});
    ASSERT_TRUE(eventually([&] { return holder.err_so_far().ends_with("ready\n"); }));

    Child run = group_->start(backup, as_user, program);
    ASSERT_TRUE(eventually([&] { return run.exited(); }, kPatience));
    const Transcript ran = run.wait();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    std::vector<fs::path> after_run{group_->limit_file()};
    add_files(c.held, 1, after_run);
    EXPECT_EQ(after_run, files);
    fs::remove_all(place);
    fs::remove_all(others_place);
  }

  // With nothing there, the user's place is made, private to the user, and the lock file of the
  // group's turn is gone with the turn.
  const Transcript ran = group_->start(backup, as_user, program).wait();
  EXPECT_EQ(ran.status, 0) << ran.err;
  struct stat st {};
  ASSERT_EQ(::lstat(place.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(place));
}

}  // namespace
}  // namespace norvobackup::cli::e2e
