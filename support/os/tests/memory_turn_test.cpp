#include "norvo/os/memory_turn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvo/testing/test_util.hpp"

namespace norvo::os {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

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
  auto made = PrivateDirectory::open(path("turns"));
  ::umask(mask);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(path("turns")), 0700u);
  EXPECT_EQ(made->path(), path("turns"));
  // Found again as it was made; a trailing separator names the same directory.
  EXPECT_TRUE(PrivateDirectory::open(path("turns")));
  EXPECT_TRUE(PrivateDirectory::open(path("turns") / ""));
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
    EXPECT_FALSE(PrivateDirectory::open(dir.path() / c.path));
    EXPECT_EQ(fs::exists(dir.path() / c.path), before);
  }
  EXPECT_FALSE(PrivateDirectory::open("relative/turns"));
}

// A sticky directory that anyone may write, as /tmp is, holds the user's own directory.
TEST_F(PrivateDirectoryTest, AcceptsItsOwnDirectoryInAStickyDirectory) {
  ASSERT_EQ(::mkdir(path("tmp").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("tmp").c_str(), 01777), 0);
  EXPECT_TRUE(PrivateDirectory::open(path("tmp") / "turns"));
}

class MemoryTurnTest : public PrivateDirectoryTest {
 protected:
  void SetUp() override {
    auto opened = PrivateDirectory::open(path("turns"));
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

  std::optional<PrivateDirectory> directory_;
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

// A lock file that others may open, or that belongs to another user, is no turn: taking it
// fails, and the caller takes none.
TEST_F(MemoryTurnTest, RefusesALockFileThatIsNotTheUsersAlone) {
  const fs::path group = "/sys/fs/cgroup/memory/backups";
  const fs::path lock = path("turns") / memory_turn_file_name(group);
  norvo::testing::write_file(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  EXPECT_FALSE(take(group));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    ASSERT_EQ(::chown(lock.c_str(), kOther, kOtherGroup), 0);
    EXPECT_FALSE(take(group));
  }
}

}  // namespace
}  // namespace norvo::os
