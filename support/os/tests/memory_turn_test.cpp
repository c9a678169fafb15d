#include "norvo/os/memory_turn.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvo/testing/test_util.hpp"

namespace norvo::os {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

// While above 0, a look at whether a name may be opened (faccessat) and a removal of a name
// (unlinkat) in this program each start that many microseconds after they are called: on a busy
// machine a thread may stop between any two calls, and others then let go of a turn and take one
// in between.
std::atomic<int> slow_calls_us{0};

void pause_if_slow() {
  if (const int us = slow_calls_us; us > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
}

// Sets slow_calls_us for as long as it lives.
class SlowCalls {
 public:
  explicit SlowCalls(int us) { slow_calls_us = us; }
  ~SlowCalls() { slow_calls_us = 0; }
  SlowCalls(const SlowCalls&) = delete;
  SlowCalls& operator=(const SlowCalls&) = delete;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(MemoryTurnFileNameTest, NamesEachGroupByItsPath) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/sys/fs/cgroup/memory/system.slice/backup.service",
       "sys+fs+cgroup+memory+system.slice+backup.service.lock"},
      {"/sys/fs/cgroup/user-1000.slice", "sys+fs+cgroup+user-1000.slice.lock"},
      // What stands for "/" elsewhere, the escape itself, blanks and bytes past ASCII.
      {"/g/a+b", "g+a%2Bb.lock"},
      {"/g/a/b", "g+a+b.lock"},
      {"/g/50%", "g+50%25.lock"},
      {"/g/a b\n", "g+a%20b%0A.lock"},
      {"/g/\xc3\xa9t\xc3\xa9", "g+%C3%A9t%C3%A9.lock"},
  };
  for (const auto& [group, name] : cases) {
    SCOPED_TRACE(group);
    EXPECT_EQ(memory_turn_file_name(group), name);
  }
}

// A path too long for one name keeps within a file system's names, and two that differ only
// past the cut still get names of their own.
TEST(MemoryTurnFileNameTest, ShortensAPathTooLongForOneName) {
  const std::string deep = "/sys/fs/cgroup/" + std::string(300, 'd');
  const std::string a = memory_turn_file_name(deep + "/a");
  const std::string b = memory_turn_file_name(deep + "/b");
  EXPECT_LE(a.size(), 255u);
  EXPECT_TRUE(a.ends_with(".lock")) << a;
  EXPECT_NE(a, b);
}

class PrivateDirectoryTest : public ::testing::Test {
 protected:
  fs::path path(const std::string& name) const { return dir_ / name; }
  norvo::testing::TempDir dir_;
};

TEST_F(PrivateDirectoryTest, MakesAMissingDirectoryOnlyTheUserMayWrite) {
  const mode_t mask = ::umask(0);
  auto made = open_private_directory(path("turns"));
  ::umask(mask);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(path("turns")), 0700u);
  EXPECT_EQ(made->path(), path("turns"));
  // Found again as it was made; a trailing separator names the same directory.
  EXPECT_TRUE(open_private_directory(path("turns")));
  EXPECT_TRUE(open_private_directory(path("turns") / ""));
}

// What is at the path, or on the way to it, that another user could have made or could change:
// never used, and nothing made through it.
TEST_F(PrivateDirectoryTest, RefusesADirectoryAnotherUserCouldChange) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> make;  // makes what the case is about in `dir`
    std::string path;                               // opened, relative to `dir`
    bool needs_root = false;                        // to give something to another user
  };
  const auto own_dir = [](const fs::path& p, mode_t mode) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  const auto others = [](const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), kOther, kOtherGroup), 0);
  };
  const std::vector<Case> cases{
      {"a link to a directory of the user's",
       [&](const fs::path& d) {
         own_dir(d / "real", 0700);
         fs::create_symlink("real", d / "turns");
       },
       "turns"},
      {"a dangling link", [](const fs::path& d) { fs::create_symlink("nowhere", d / "turns"); },
       "turns"},
      {"a link on the way",
       [&](const fs::path& d) {
         own_dir(d / "real", 0700);
         fs::create_symlink("real", d / "via");
       },
       "via/turns"},
      {"a file", [](const fs::path& d) { norvo::testing::write_file(d / "turns", ""); }, "turns"},
      {"a directory that others may write", [&](const fs::path& d) { own_dir(d / "turns", 0777); },
       "turns"},
      {"a directory that its group may write",
       [&](const fs::path& d) { own_dir(d / "turns", 0770); }, "turns"},
      {"a parent that others may write, without the sticky bit",
       [&](const fs::path& d) { own_dir(d / "shared", 0777); }, "shared/turns"},
      {"a directory of another user",
       [&](const fs::path& d) {
         own_dir(d / "turns", 0700);
         others(d / "turns");
       },
       "turns", true},
      {"a parent of another user",
       [&](const fs::path& d) {
         own_dir(d / "theirs", 0755);
         own_dir(d / "theirs" / "turns", 0700);
         others(d / "theirs");
       },
       "theirs/turns", true},
      {"a directory of another user in a sticky directory",
       [&](const fs::path& d) {
         own_dir(d / "tmp", 01777);
         own_dir(d / "tmp" / "turns", 0777);
         others(d / "tmp" / "turns");
       },
       "tmp/turns", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    const norvo::testing::TempDir dir;
    c.make(dir.path());
    const auto before = fs::exists(dir.path() / c.path);
    EXPECT_FALSE(open_private_directory(dir.path() / c.path));
    EXPECT_EQ(fs::exists(dir.path() / c.path), before);
  }
  EXPECT_FALSE(open_private_directory("relative/turns"));
}

// A sticky directory that anyone may write, as /tmp is, holds the user's own directory.
TEST_F(PrivateDirectoryTest, AcceptsItsOwnDirectoryInAStickyDirectory) {
  ASSERT_EQ(::mkdir(path("tmp").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("tmp").c_str(), 01777), 0);
  EXPECT_TRUE(open_private_directory(path("tmp") / "turns"));
}

// A sticky directory that anyone may write, as /tmp is, in which each test looks for places.
class FindOrMakeTest : public PrivateDirectoryTest {
 protected:
  static constexpr const char* kPrefix = "prog-1000";

  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tmp().c_str(), 01777), 0);
  }
  fs::path tmp() const { return path("tmp"); }

  // The paths of what find_or_make gives, or of nothing when it fails.
  std::vector<fs::path> found() const {
    auto places = find_or_make_private_directories(tmp(), kPrefix);
    EXPECT_TRUE(places) << places.error().message();
    std::vector<fs::path> paths;
    if (places) {
      for (const Directory& place : *places) paths.push_back(place.path());
    }
    return paths;
  }
};

// Where there is none, one place is made: the prefix, "-" and six letters or digits, mode 0700
// whatever the umask. It is found again, and nothing more is made.
TEST_F(FindOrMakeTest, MakesOnePlaceOnlyTheUserMayUseAndFindsItAgain) {
  const mode_t mask = ::umask(0277);
  const std::vector<fs::path> made = found();
  ::umask(mask);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].parent_path(), tmp());
  EXPECT_TRUE(std::regex_match(made[0].filename().string(), std::regex("prog-1000-[A-Za-z0-9]{6}")))
      << made[0];
  EXPECT_EQ(mode_of(made[0]), 0700u);
  EXPECT_EQ(found(), made);
  EXPECT_EQ(norvo::testing::names_in(tmp()), std::vector<std::string>{made[0].filename()});
}

// What is at a place's name but is no place of the user's, whoever made it (another user, or the
// user with another mode), and what only looks like a place's name, is passed over and left as
// it was: a place of the user's own is made beside them. A place of the user's among them is
// found, made by neither.
TEST_F(FindOrMakeTest, PassesOverWhatIsNotAPlaceOfTheUsersOwn) {
  const auto dir = [&](const std::string& name, mode_t mode) {
    ASSERT_EQ(::mkdir((tmp() / name).c_str(), 0700), 0);
    ASSERT_EQ(::chmod((tmp() / name).c_str(), mode), 0);
  };
  dir("prog-1000-open00", 0777);
  dir("prog-1000-group0", 0770);
  dir("prog-1000-read00", 0755);
  dir("prog-1000-Short", 0700);    // five characters
  dir("prog-1000-toolong", 0700);  // seven
  dir("prog-1000-a.b-c_", 0700);   // not letters and digits
  dir("prog-10000-other0", 0700);  // another prefix
  dir("prog-1000", 0700);          // the prefix alone
  fs::create_symlink("prog-1000-Short", tmp() / "prog-1000-link00");
  norvo::testing::write_file(tmp() / "prog-1000-file00", "");
  ASSERT_EQ(::mkfifo((tmp() / "prog-1000-fifo00").c_str(), 0600), 0);
  if (::geteuid() == 0) {
    dir("prog-1000-other0", 0700);
    ASSERT_EQ(::chown((tmp() / "prog-1000-other0").c_str(), kOther, kOtherGroup), 0);
  }
  const std::vector<std::string> before = norvo::testing::names_in(tmp());

  const std::vector<fs::path> made = found();
  ASSERT_EQ(made.size(), 1u);
  std::vector<std::string> after = norvo::testing::names_in(tmp());
  std::erase(after, made[0].filename().string());
  EXPECT_EQ(after, before);
  EXPECT_TRUE(fs::is_empty(tmp() / "prog-1000-open00"));

  dir("prog-1000-0wn000", 0700);
  const std::vector<fs::path> both = found();
  EXPECT_EQ(both, (std::vector<fs::path>{tmp() / "prog-1000-0wn000", made[0]}));
}

// A parent that another user could change, or reached through a link, holds no place: nothing is
// looked for or made there.
TEST_F(FindOrMakeTest, RefusesAParentAnotherUserCouldChange) {
  ASSERT_EQ(::mkdir(path("shared").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("shared").c_str(), 0777), 0);
  fs::create_symlink("tmp", path("link"));
  for (const char* parent : {"shared", "link", "missing"}) {
    SCOPED_TRACE(parent);
    auto places = find_or_make_private_directories(path(parent), kPrefix);
    ASSERT_FALSE(places);
    EXPECT_TRUE(places.error().message().starts_with(path(parent).string() + ": "))
        << places.error().message();
  }
  EXPECT_TRUE(fs::is_empty(path("shared")));
  EXPECT_TRUE(fs::is_empty(tmp()));
}

// Several processes of the user that find no place and each make one at the same moment: every
// two of them find a place in common, so that a turn taken in each place found is taken by both.
// Taking only the place each made, two makers kept turns that never met.
TEST_F(FindOrMakeTest, MakersAtTheSameMomentAlwaysShareAPlace) {
  constexpr int kRounds = 150;
  constexpr std::size_t kMakers = 4;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path parent = tmp() / std::to_string(round);
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    std::atomic<std::size_t> ready{0};
    std::vector<std::set<fs::path>> seen(kMakers);
    std::vector<std::thread> makers;
    for (std::size_t i = 0; i < kMakers; ++i) {
      makers.emplace_back([&, i] {
        ++ready;
        while (ready < kMakers) {
        }
        auto places = find_or_make_private_directories(parent, kPrefix);
        ASSERT_TRUE(places) << places.error().message();
        for (const Directory& place : *places) seen[i].insert(place.path());
      });
    }
    for (std::thread& maker : makers) maker.join();
    for (std::size_t a = 0; a < kMakers; ++a) {
      for (std::size_t b = a + 1; b < kMakers; ++b) {
        std::vector<fs::path> common;
        std::set_intersection(seen[a].begin(), seen[a].end(), seen[b].begin(), seen[b].end(),
                              std::back_inserter(common));
        ASSERT_FALSE(common.empty()) << "round " << round << ": makers " << a << " and " << b;
      }
    }
  }
}

class MemoryTurnTest : public PrivateDirectoryTest {
 protected:
  void SetUp() override {
    auto opened = open_private_directory(path("turns"));
    ASSERT_TRUE(opened) << opened.error().message();
    directory_.emplace(std::move(*opened));
  }

  Result<MemoryTurn, OsError> take(const fs::path& group,
                                   std::function<void(const fs::path&)> on_wait = {}) {
    return MemoryTurn::take(*directory_, group, std::chrono::milliseconds(20),
                            [&](const fs::path& lock) {
                              if (on_wait) on_wait(lock);
                            });
  }

  std::optional<Directory> directory_;
};

// The turn is a lock file of mode 0600 whatever the umask, named for its group. A second taker
// of the same group's turn waits, says so once with the lock file's path, and has it once the
// first lets go, on the file made after the first removed its own; another group's turn is free
// all along. The last to let go leaves no file.
TEST_F(MemoryTurnTest, ASecondTakerWaitsSaysSoOnceAndHasTheTurnWhenTheFirstLetsGo) {
  const fs::path group = "/sys/fs/cgroup/memory/backups";
  const fs::path lock = path("turns") / memory_turn_file_name(group);
  const mode_t mask = ::umask(0);
  std::optional<MemoryTurn> first;
  {
    auto taken = take(group);
    ASSERT_TRUE(taken) << taken.error().message();
    first.emplace(std::move(*taken));
  }
  ::umask(mask);
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_TRUE(take("/sys/fs/cgroup/memory/other"));

  std::atomic<int> notices{0};
  std::atomic<bool> taken{false};
  fs::path noticed;
  std::thread second([&] {
    auto turn = take(group, [&](const fs::path& file) {
      noticed = file;
      ++notices;
    });
    ASSERT_TRUE(turn) << turn.error().message();
    taken = true;
    EXPECT_EQ(mode_of(lock), 0600u);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (notices == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken);
  first.reset();
  second.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(noticed, lock);
  EXPECT_FALSE(fs::exists(lock));
}

// Only the user and root can change the place, so whatever is at the lock file's name one of them
// made. A regular file is the lock file, whatever its mode or which of them made it (`flock`
// leaves one of 0644); anything else is replaced by a lock file, and never opened, nor is a link
// followed. Each taker's turn is a lock held on the file that has the name, and the file is gone
// once it lets go. A directory that holds something cannot be replaced: taking fails, naming the
// lock file. Before, any file but one of the user's own of mode 0600 failed, and the caller took no
// turn.
TEST_F(MemoryTurnTest, TakesAnyRegularFileAtItsNameAsTheLockAndReplacesAnythingElse) {
  const fs::path group = "/sys/fs/cgroup/memory/backups";
  const fs::path lock = path("turns") / memory_turn_file_name(group);
  const fs::path outside = path("outside");
  struct Case {
    std::string name;
    std::function<void()> make;
    bool needs_root = false;
  };
  const auto file = [&](mode_t mode) {
    norvo::testing::write_file(lock, "kept");
    ASSERT_EQ(::chmod(lock.c_str(), mode), 0);
  };
  const std::vector<Case> cases{
      {"the user's file of mode 0644", [&] { file(0644); }},
      {"a file others may write", [&] { file(0666); }},
      {"another user's file",
       [&] {
         file(0600);
         ASSERT_EQ(::chown(lock.c_str(), kOther, kOtherGroup), 0);
       },
       true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a link to a file", [&] { fs::create_symlink(outside, lock); }},
      {"a dangling link", [&] { fs::create_symlink(path("nowhere"), lock); }},
      {"an empty directory", [&] { fs::create_directory(lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    norvo::testing::write_file(outside, "outside");
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
    {
      auto turn = take(group);
      ASSERT_TRUE(turn) << turn.error().message();
      struct stat held {};
      ASSERT_EQ(::lstat(lock.c_str(), &held), 0);
      EXPECT_TRUE(S_ISREG(held.st_mode));
      // A regular file is the lock as it was; anything else gave way to a new one.
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(held.st_ino, before.st_ino);
      }
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    EXPECT_EQ(norvo::testing::read_file(outside), "outside");
  }

  fs::create_directory(lock);
  norvo::testing::write_file(lock / "something", "");
  auto turn = take(group);
  ASSERT_FALSE(turn);
  EXPECT_TRUE(turn.error().message().starts_with(lock.string() + ": ")) << turn.error().message();
}

// A file at the lock file's name that the user may not open (root's, of mode 0600, as root's
// `flock` under a umask of 077 leaves one) is replaced by one of the user's own, which the user
// holds as its turn. Needs root, to be both.
TEST_F(MemoryTurnTest, ReplacesALockFileTheUserMayNotOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path place = path("theirs");
  ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
  ASSERT_EQ(::chown(place.c_str(), kOther, kOtherGroup), 0);
  const fs::path group = "/sys/fs/cgroup/memory/backups";
  const fs::path lock = place / memory_turn_file_name(group);
  norvo::testing::write_file(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!norvo::testing::become_user(kOther, kOtherGroup)) ::_exit(2);
    auto opened = open_private_directory(place);
    if (!opened) ::_exit(3);
    {
      auto turn =
          MemoryTurn::take(*opened, group, std::chrono::milliseconds(20), [](const fs::path&) {});
      if (!turn) ::_exit(4);
      struct stat st {};
      if (::stat(lock.c_str(), &st) != 0 || st.st_uid != kOther) ::_exit(5);
    }
    struct stat gone {};
    ::_exit(::lstat(lock.c_str(), &gone) == 0 ? 6 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A holder lets go even while the directory's lock, under which lock files are removed, is held
// by a command that does not let go of it (one stopped while it replaced something, say): after a
// while it leaves its lock file as it is, and the next taker takes that as its lock file.
TEST_F(MemoryTurnTest, AHolderLetsGoWhileTheDirectorysLockIsHeldAndLeavesItsFile) {
  const fs::path group = "/sys/fs/cgroup/memory/backups";
  const fs::path lock = path("turns") / memory_turn_file_name(group);
  const FileHandle place(::open(path("turns").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(place.is_open());
  std::optional<MemoryTurn> turn;
  {
    auto taken = take(group);
    ASSERT_TRUE(taken) << taken.error().message();
    turn.emplace(std::move(*taken));
  }
  struct stat made {};
  ASSERT_EQ(::lstat(lock.c_str(), &made), 0);
  ASSERT_EQ(::flock(place.fd(), LOCK_EX), 0);
  turn.reset();
  struct stat left {};
  ASSERT_EQ(::lstat(lock.c_str(), &left), 0);
  EXPECT_EQ(left.st_ino, made.st_ino);

  ASSERT_EQ(::flock(place.fd(), LOCK_UN), 0);
  {
    auto next = take(group);
    ASSERT_TRUE(next) << next.error().message();
    struct stat held {};
    ASSERT_EQ(::lstat(lock.c_str(), &held), 0);
    EXPECT_EQ(held.st_ino, made.st_ino);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
}

// Takers that all find something at the lock file's name that is no lock file replace it once
// between them: they hold the turn one at a time, even when their looks at the name and their
// removals are slow (slow_calls_us), so that holders let go and takers make and lock lock files
// between any two of them. Each replacing what it found, a taker removed the lock file another had
// made and locked since; and a taker that found a regular file there, then nothing when it looked
// whether it might open it (its holder had let go meanwhile), removed whatever had the name by
// then: the lock file that the next taker had made and held. Two held the turn at once.
TEST_F(MemoryTurnTest, TakersThatReplaceWhatIsThereAtOnceStillHoldTheTurnOneAtATime) {
  constexpr int kRounds = 100;
  constexpr int kTakers = 4;
  const fs::path group = "/sys/fs/cgroup/memory/backups";
  const fs::path lock = path("turns") / memory_turn_file_name(group);
  const SlowCalls slow(100);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; ++i) {
      takers.emplace_back([&] {
        ++ready;
        while (ready < kTakers) {
        }
        auto turn = MemoryTurn::take(*directory_, group, std::chrono::milliseconds::zero(),
                                     [](const fs::path&) {});
        ASSERT_TRUE(turn) << turn.error().message();
        const int now = ++holding;
        int seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --holding;
      });
    }
    for (std::thread& taker : takers) taker.join();
    ASSERT_FALSE(fs::exists(fs::symlink_status(lock)));
  }
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace norvo::os

// This program's faccessat and unlinkat: the system's, made slow while slow_calls_us says so.
extern "C" int faccessat(int dir, const char* path, int mode, int flags) noexcept {
  using Call = int (*)(int, const char*, int, int);
  static const auto system = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "faccessat"));
  norvo::os::pause_if_slow();
  return system(dir, path, mode, flags);
}

extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
  using Call = int (*)(int, const char*, int);
  static const auto system = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "unlinkat"));
  norvo::os::pause_if_slow();
  return system(dir, path, flags);
}
