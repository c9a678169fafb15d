// The turns that the commands holding memory by the budget take in a memory control group, as
// another user meets them, and as the other commands of the state do. Another user can open no
// lock a command waits for, so it can hold up no command, whatever it locks, and what it made
// where the locks of a user might be is never used: the user's commands still take turns. A
// command that waits for its turn holds no state lock; one that can take no turn says so. Needs
// root (to make the groups and to be the other users) and a memory control group; skips
// elsewhere.
#include "norvo/os/memory_turn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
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
// The first of the users of the program other than root: each test that runs one has a user of
// its own (its group of the same number), counting down from here, so that tests run at once
// never share a user's places for its locks; a test that runs none touches no user's places.
constexpr uid_t kUser = 65533;

// How long a command that waits for nothing may take here, on a busy machine; a command held up
// by another user would wait without end.
constexpr std::chrono::seconds kPatience{60};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// `err` less the lines that say that a command waits for the turn of `group` on a lock file in
// one of `places`: a command of the test may wait for another of the test's commands.
std::string without_waits_in(const std::string& err, const fs::path& group,
                             const std::vector<fs::path>& places) {
  std::istringstream lines(err);
  std::string rest;
  for (std::string line; std::getline(lines, line);) {
    bool waited = false;
    for (const fs::path& place : places) {
      waited = waited ||
               line == "waiting for another command to finish with the memory of control group " +
                           group.string() + " (lock " +
                           (place / norvo::os::memory_turn_file_name(group)).string() + ")";
    }
    if (!waited) rest += line + "\n";
  }
  return rest;
}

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
    remove_user_places();
  }

  // What the user's places for its locks under /tmp are called: this, "-" and a random part.
  std::string user_place_prefix() const { return "zirirariduvudu-" + std::to_string(user_); }

  // The directories of the user under /tmp whose names begin with user_place_prefix(), in the
  // order of their names: where its commands keep their locks when it has no runtime directory.
  std::vector<fs::path> user_places() const {
    std::vector<fs::path> places;
    for (const std::string& name : norvo::testing::names_in("/tmp")) {
      const fs::path place = fs::path("/tmp") / name;
      struct stat st {};
      if (name.starts_with(user_place_prefix()) && ::lstat(place.c_str(), &st) == 0 &&
          S_ISDIR(st.st_mode) && st.st_uid == user_) {
        places.push_back(place);
      }
    }
    return places;
  }
  void remove_user_places() const {
    if (user_ == 0) return;
    for (const fs::path& place : user_places()) fs::remove_all(place);
  }

  // Another group, of `bytes`.
  static std::unique_ptr<MemoryCgroup> group_of(std::uint64_t bytes) {
    std::string why;
    auto group = MemoryCgroup::create(bytes, why);
    EXPECT_TRUE(group) << why;
    return group;
  }

  // Whose commands a test runs, each on a state in its home: root's, or those of the user user_,
  // who runs a copy of the program (the build may be private to root).
  struct Operator {
    fs::path home;
    RunOptions options;
    fs::path program;

    std::vector<std::string> with_state(std::vector<std::string> args) const {
      args.insert(args.end(), {"--state", (home / "state.json").string()});
      return args;
    }
    Transcript run(const std::vector<std::string>& args) const {
      return start(with_state(args), options, program).wait();
    }
    Child start_in(const MemoryCgroup& group, const std::vector<std::string>& args,
                   const RunOptions& more = {}) const {
      RunOptions both = options;
      both.env = more.env;
      return group.start(with_state(args), both, program);
    }
  };
  Operator root_operator() {
    const fs::path home = path("root-home");
    fs::create_directories(home);
    return {home, {.cwd = home}, program_path()};
  }
  Operator user_operator() {
    EXPECT_NE(user_, 0u) << "the test names its own user first";
    const fs::path program = path("zirirariduvudu");
    if (!fs::exists(program)) {
      fs::copy_file(program_path(), program);
      EXPECT_EQ(::chmod(program.c_str(), 0755), 0);
    }
    const fs::path home = path("home");
    fs::create_directories(home);
    EXPECT_EQ(::chown(home.c_str(), user_, user_), 0);
    return {home, {.cwd = home, .user = std::pair{user_, static_cast<gid_t>(user_)}}, program};
  }

  // In the operator's home, a control plane with a local target and a job on it; the job's id and
  // the master key.
  std::pair<std::string, std::string> job_of(const Operator& op) {
    const Transcript init = op.run({"init"});
    EXPECT_EQ(init.status, 0) << init.err;
    Transcript t = op.run({"target", "create", "--name", "disk", "--type", "local-filesystem",
                           "--path", (op.home / "objects").string()});
    EXPECT_EQ(t.status, 0) << t.err;
    t = op.run({"job", "create", "--name", "nightly", "--target", after(t.out, "created target ")});
    EXPECT_EQ(t.status, 0) << t.err;
    return {after(t.out, "created job "), after(init.out, "  master key:  ")};
  }

  // In the operator's home, a snapshot of one file of `size` bytes ("big": a line, then a hole)
  // made by job_of's job, with the trust store of the test data and its allow ruleset beside it;
  // the arguments of a restore of that snapshot to staging in `out`.
  std::function<std::vector<std::string>(const fs::path& out)> restore_of_one_file(
      const Operator& op, std::uint64_t size) {
    const auto [job, key] = job_of(op);
    write_file(op.home / "big", "the file called big\n");
    fs::resize_file(op.home / "big", size);
    const Transcript t = op.run({"run", "--job", job, "--file", "big"});
    EXPECT_EQ(t.status, 0) << t.err;
    const std::string manifest = after(t.out, "  manifest:       ");
    write_file(op.home / "trust.json", data_trust_store());
    fs::copy_file(fs::path(NORVO_E2E_DATA_DIR) / "allow.signed.json", op.home / "allow.signed.json",
                  fs::copy_options::overwrite_existing);
    const fs::path home = op.home;
    return [=, key = key](const fs::path& out) {
      return std::vector<std::string>{"restore",
                                      "--manifest",
                                      manifest,
                                      "--mode",
                                      "restore-to-staging",
                                      "--master-key",
                                      key,
                                      "--policy-ruleset",
                                      (home / "allow.signed.json").string(),
                                      "--trust-store",
                                      (home / "trust.json").string(),
                                      "--out",
                                      out.string()};
    };
  }

  // What another user (kOther) makes where the user user_'s commands might look for their locks
  // before the user's first command, each removed when the test ends: at the name that such a
  // place once had, and at names of the form such places have now (sorted before most the user
  // makes), a directory that anyone may write with a lock file for the group in it that anyone
  // may open, an empty directory of mode 0700, a link to such a directory of the other user's, a
  // file and a FIFO. The directories in which the other user holds every lock it can open.
  std::vector<fs::path> squat_user_places() {
    const fs::path tmp = "/tmp";
    const std::vector<fs::path> open_places{
        tmp / user_place_prefix(), tmp / (user_place_prefix() + "-AAAAAA"), path("theirs")};
    for (const fs::path& place : open_places) other_users_place(place);
    const fs::path closed = tmp / (user_place_prefix() + "-BBBBBB");
    other_users_place(closed, true);
    EXPECT_EQ(::chmod(closed.c_str(), 0700), 0);
    const fs::path link = tmp / (user_place_prefix() + "-CCCCCC");
    const fs::path file = tmp / (user_place_prefix() + "-DDDDDD");
    const fs::path fifo = tmp / (user_place_prefix() + "-EEEEEE");
    for (const fs::path& made : {link, file, fifo}) {
      made_.push_back(made);
      fs::remove_all(made);
    }
    fs::create_symlink(path("theirs"), link);
    write_file(file, "");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    for (const fs::path& made : {link, file, fifo}) {
      EXPECT_EQ(::lchown(made.c_str(), kOther, kOtherGroup), 0);
    }
    return open_places;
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
  // The user of user_operator() and of the places the test looks at and removes: the test's own,
  // set before it runs one; root (none) in a test that runs no other user's commands.
  uid_t user_ = 0;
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

// A user other than root without a runtime directory keeps its locks in a directory of its own
// under /tmp, found by its owner and mode. What another user made first where the user might look
// (squat_user_places), while it holds every lock it can open there, is never used: the user's run
// finishes without waiting and says nothing, and nothing is made or locked there; the user's own
// place is made beside it, private to the user, and holds nothing once the run has ended. Before,
// a place that another user made first at its one name gave the user's commands no turn at all.
TEST_F(MemoryTurnUserTest, APlaceForTheLocksThatAnotherUserMadeFirstIsNeverUsed) {
  user_ = kUser;
  const Operator user = user_operator();
  const std::string job = job_of(user).first;
  remove_user_places();

  const std::vector<fs::path> held = squat_user_places();
  std::vector<fs::path> files{group_->limit_file()};
  for (const fs::path& place : held) add_files(place, 1, files);
  Child holder = hold_locks(files, std::pair{kOther, kOtherGroup});
  ASSERT_TRUE(eventually([&] { return holder.err_so_far().ends_with("ready\n"); }));
  const std::string locked = holder.err_so_far();
  ASSERT_NE(locked.find("/tmp/" + user_place_prefix() + "/"), std::string::npos) << locked;
  ASSERT_NE(locked.find("/tmp/" + user_place_prefix() + "-AAAAAA/"), std::string::npos) << locked;

  Child run = user.start_in(*group_, {"run", "--job", job, "--file", "/dev/null"});
  ASSERT_TRUE(eventually([&] { return run.exited(); }, kPatience));
  const Transcript ran = run.wait();
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  std::vector<fs::path> after_run{group_->limit_file()};
  for (const fs::path& place : held) add_files(place, 1, after_run);
  EXPECT_EQ(after_run, files);

  const std::vector<fs::path> places = user_places();
  ASSERT_EQ(places.size(), 1u);
  EXPECT_TRUE(std::regex_match(places[0].filename().string(),
                               std::regex(user_place_prefix() + "-[A-Za-z0-9]{6}")))
      << places[0];
  struct stat st {};
  ASSERT_EQ(::lstat(places[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(places[0]));
}

// Two restores of one object of 100 MiB at once in a group of 200 MiB, which holds the object of
// one at a time, the second started once the first holds its object: they take turns, and both
// restore the file whole (the second may say that it waits, for a lock file where the first holds
// its turn), whatever was where the locks of the turns are:
// - for the user, what another user made first where the user might look (squat_user_places),
//   with every lock it can open held;
// - for the user, nothing yet, both restores started at the same moment, so that each may make a
//   place of its own;
// - a lock file of mode 0644 at the turn's name, as `flock` leaves one: the user's own in the
//   user's place, and root's in root's.
// Before, the place another user made first, and a lock file of 0644, left the commands without a
// turn: the system killed one of the two (status 137), or the second refused its object.
TEST_F(MemoryTurnUserTest, TwoRestoresAtOnceTakeTurnsWhateverIsWhereTheLocksAre) {
  user_ = kUser - 1;
  if (kSanitized) GTEST_SKIP() << "the sanitizers take more memory than the group gives";
  const auto group = group_of(200 * kMiB);
  ASSERT_TRUE(group);
  const Operator user = user_operator();
  const Operator root = root_operator();
  const auto user_restore = restore_of_one_file(user, 100 * kMiB);
  const auto root_restore = restore_of_one_file(root, 100 * kMiB);
  const fs::path lock_name = norvo::os::memory_turn_file_name(group->dir());
  const auto lock_file_0644 = [&](const fs::path& place, uid_t owner) {
    write_file(place / lock_name, "");
    ASSERT_EQ(::chmod((place / lock_name).c_str(), 0644), 0);
    ASSERT_EQ(::chown((place / lock_name).c_str(), owner, owner), 0);
  };
  std::optional<Child> holder;
  struct Case {
    std::string name;
    const Operator& op;
    const std::function<std::vector<std::string>(const fs::path&)>& restore;
    std::function<void()> make;
    bool at_once = false;
  };
  const Case cases[] = {
      {"another user's places", user, user_restore,
       [&] {
         remove_user_places();
         std::vector<fs::path> files;
         for (const fs::path& place : squat_user_places()) add_files(place, 1, files);
         holder.emplace(hold_locks(files, std::pair{kOther, kOtherGroup}));
         ASSERT_TRUE(eventually([&] { return holder->err_so_far().ends_with("ready\n"); }));
       }},
      {"no place yet, both at once", user, user_restore, [&] { remove_user_places(); }, true},
      {"the user's lock file of mode 0644", user, user_restore,
       [&] {
         // Two, when each restore before made one.
         ASSERT_FALSE(user_places().empty());
         for (const fs::path& place : user_places()) lock_file_0644(place, user_);
       }},
      {"root's lock file of mode 0644", root, root_restore,
       [&] {
         ASSERT_TRUE(::mkdir(MemoryCgroup::kRootTurnDirectory, 0700) == 0 || errno == EEXIST);
         lock_file_0644(MemoryCgroup::kRootTurnDirectory, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    if (HasFatalFailure()) return;
    const fs::path first_out = c.op.home / "first";
    const fs::path second_out = c.op.home / "second";
    Child first = c.op.start_in(*group, c.restore(first_out));
    if (!c.at_once) {
      EXPECT_TRUE(eventually([&] { return first.exited() || group->usage() > 40 * kMiB; }));
    }
    Child second = c.op.start_in(*group, c.restore(second_out));
    const Transcript firsts = first.wait();
    const Transcript seconds = second.wait();
    const std::vector<fs::path> places =
        &c.op == &root ? std::vector<fs::path>{MemoryCgroup::kRootTurnDirectory} : user_places();
    for (const auto& [t, out] : {std::pair{&firsts, first_out}, std::pair{&seconds, second_out}}) {
      EXPECT_EQ(t->status, 0) << t->err;
      EXPECT_EQ(without_waits_in(t->err, group->dir(), places), "");
      EXPECT_TRUE(same_contents(out / "big", c.op.home / "big"));
      fs::remove_all(out);
    }
    for (const fs::path& place : places) EXPECT_FALSE(fs::exists(place / lock_name));
    holder.reset();
  }
}

// A restore killed while it holds its group's turn leaves its lock file, of mode 0600, where the
// turns are; the next command in the group takes that file as its turn, without waiting, and
// removes it when it ends.
TEST_F(MemoryTurnUserTest, TheLockFileAKilledCommandLeavesIsTakenAndRemovedByTheNext) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers take more memory than the group gives";
  const auto group = group_of(200 * kMiB);
  ASSERT_TRUE(group);
  const Operator root = root_operator();
  const auto restore = restore_of_one_file(root, 100 * kMiB);
  const fs::path lock =
      fs::path(MemoryCgroup::kRootTurnDirectory) / norvo::os::memory_turn_file_name(group->dir());

  Child killed = root.start_in(*group, restore(root.home / "killed"));
  ASSERT_TRUE(eventually([&] { return killed.exited() || group->usage() > 40 * kMiB; }));
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const Transcript next = root.start_in(*group, restore(root.home / "out")).wait();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_TRUE(same_contents(root.home / "out" / "big", root.home / "big"));
  EXPECT_FALSE(fs::exists(lock));
}

// A user whose runtime directory /run/user/{uid} exists keeps its locks there, in a directory of
// the program's made with mode 0700, whatever its environment says (HOME and XDG_RUNTIME_DIR
// pointing elsewhere): a restore whose group's turn another command of the user holds there says
// so, naming that lock file, and finishes once the turn is free, the lock file gone. Nothing of
// the user's is made under /tmp.
TEST_F(MemoryTurnUserTest, AUserWithARuntimeDirectoryKeepsItsLocksThere) {
  user_ = kUser - 2;
  const fs::path runtime_root = "/run/user";
  if (!fs::exists(runtime_root)) {
    ASSERT_EQ(::mkdir(runtime_root.c_str(), 0755), 0);
    made_.push_back(runtime_root);
  }
  const fs::path runtime = runtime_root / std::to_string(user_);
  made_.push_back(runtime);
  fs::remove_all(runtime);  // left by a test that was killed
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), user_, user_), 0);
  remove_user_places();
  const Operator user = user_operator();
  const auto restore = restore_of_one_file(user, 1 * kMiB);
  const RunOptions elsewhere{.env = {{"HOME", "/nonexistent"}, {"XDG_RUNTIME_DIR", "/tmp"}}};

  // The first makes the program's directory, and leaves no lock file in it.
  Transcript t = user.start_in(*group_, restore(user.home / "first"), elsewhere).wait();
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  const fs::path place = runtime / "zirirariduvudu";
  struct stat st {};
  ASSERT_EQ(::lstat(place.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, user_);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(place));

  const fs::path lock = place / norvo::os::memory_turn_file_name(group_->dir());
  write_file(lock, "");
  ASSERT_EQ(::chown(lock.c_str(), user_, user_), 0);
  Child holder = hold_locks({lock}, std::pair{user_, static_cast<gid_t>(user_)});
  ASSERT_TRUE(eventually([&] { return holder.err_so_far() == lock.string() + "\nready\n"; }));
  Child waiting = user.start_in(*group_, restore(user.home / "second"), elsewhere);
  const std::string notice =
      "waiting for another command to finish with the memory of control group " +
      group_->dir().string() + " (lock " + lock.string() + ")\n";
  ASSERT_TRUE(eventually([&] { return waiting.exited() || waiting.err_so_far() == notice; }));
  EXPECT_FALSE(waiting.exited());
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  t = waiting.wait();
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, notice);
  EXPECT_TRUE(same_contents(user.home / "second" / "big", user.home / "big"));
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(user_places(), std::vector<fs::path>{});
}

// Where no turn can be taken, a command says so once on standard error, naming the first group
// whose turn it missed and the risk, and goes on as it would alone, its standard output that of
// any restore: root's restore where /run is read-only, and the user's (who has no runtime
// directory) where /tmp is, each in a group inside another whose limit binds too. Each runs in a
// mount namespace of its own, which the test makes with unshare(1). Before, such a command said
// nothing, and could be killed without a word.
TEST_F(MemoryTurnUserTest, ACommandThatCanTakeNoTurnSaysSoOnce) {
  user_ = kUser - 3;
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace here";
  const auto inner = group_->inner(128 * kMiB);
  ASSERT_TRUE(inner);
  const Operator root = root_operator();
  const Operator user = user_operator();
  const auto root_restore = restore_of_one_file(root, 1 * kMiB);
  const auto user_restore = restore_of_one_file(user, 1 * kMiB);
  const std::string id = std::to_string(user_);
  struct Case {
    std::string name;
    const Operator& op;
    const std::function<std::vector<std::string>(const fs::path&)>& restore;
    std::string mounts;  // the shell commands that make the namespace's mounts
    std::string as;      // what runs the program there
    std::string why;
  };
  const Case cases[] = {
      {"root, /run read-only", root, root_restore, "mount -t tmpfs -o ro none /run", "",
       "/run/zirirariduvudu: Read-only file system (os error 30)"},
      {"the user, /tmp read-only", user, user_restore,
       "mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && mount --bind '" +
           dir().string() + "' '" + dir().string() + "' && mount -o remount,bind,rw '" +
           dir().string() + "'",
       "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups",
       "/tmp: Read-only file system (os error 30)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = c.op.home / "out";
    const Transcript usual = c.op.start_in(*inner, c.restore(out)).wait();
    ASSERT_EQ(usual.status, 0) << usual.err;
    ASSERT_EQ(usual.err, "");
    fs::remove_all(out);
    remove_user_places();  // made by the usual restore of the user

    std::vector<std::string> args{"-m",
                                  "--propagation",
                                  "private",
                                  "/bin/sh",
                                  "-c",
                                  c.mounts + " && exec " + c.as + " \"$0\" \"$@\"",
                                  c.op.program.string()};
    for (const std::string& arg : c.op.with_state(c.restore(out))) args.push_back(arg);
    const Transcript t = inner->start(args, {.cwd = c.op.home}, "/usr/bin/unshare").wait();
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "warning: cannot take a turn with the memory of control group " +
                         group_->dir().string() + ": " + c.why +
                         "; another command of this user in that group at the same time may get "
                         "this one killed\n");
    EXPECT_EQ(mask(t.out), mask(usual.out));
    EXPECT_TRUE(same_contents(out / "big", c.op.home / "big"));
    fs::remove_all(out);
  }
}

}  // namespace
}  // namespace norvobackup::cli::e2e
