#include "norvo/os/directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../src/internal/open.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/os/atomic_file.hpp"
#include "norvo/testing/test_util.hpp"

namespace norvo::os {
namespace {

namespace fs = std::filesystem;

using testing::names_in;

// Puts a symbolic link to `elsewhere` in the place of the directory `dir`, which moves to the
// link's former name `dir`.moved (as whoever may rename it can do at any moment).
void swap_for_link(const fs::path& dir, const fs::path& elsewhere) {
  const fs::path moved = dir.string() + ".moved";
  fs::create_symlink(elsewhere, moved);
  ASSERT_EQ(::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, moved.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
}

// Everything done through a directory held open happens in the directory that was examined, even
// once a link has taken its name: the file written, the temporary of a write that fails, the lock,
// and a read. Nothing appears where the link points.
TEST(DirectoryTest, WhatIsDoneThroughAHeldDirectoryStaysInItWhenALinkTakesItsName) {
  testing::TempDir dir;
  fs::create_directories(dir / "home" / "st");
  fs::create_directory(dir / "etc");
  testing::write_file(dir / "home" / "st" / "state.json", "old");
  testing::write_file(dir / "etc" / "state.json", "root's");
  auto held = Directory::open(dir / "home" / "st");
  ASSERT_TRUE(held) << held.error().message();
  swap_for_link(dir / "home" / "st", dir / "etc");

  auto lock = FileLock::acquire(*held, "state.json.lock", std::chrono::milliseconds(0), [] {});
  ASSERT_TRUE(lock) << lock.error().message();
  auto read = held->open_entry("state.json", O_RDONLY);
  ASSERT_TRUE(read);
  char first[3] = {};
  ASSERT_EQ(::read(read->fd(), first, sizeof first), 3);
  EXPECT_EQ(std::string(first, 3), "old");
  ASSERT_TRUE(
      write_file_atomic(*held, "state.json", [](BufferedFileWriter& w) -> Result<void, OsError> {
        w.write(std::string_view("new"));
        return {};
      }));
  auto refused =
      write_file_atomic(*held, "other.json", [](BufferedFileWriter&) -> Result<void, OsError> {
        return fail(OsError::custom("no content"));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step(), AtomicWriteStep::Write);

  EXPECT_EQ(testing::read_file(dir / "home" / "st.moved" / "state.json"), "new");
  EXPECT_EQ(names_in(dir / "home" / "st.moved"),
            (std::vector<std::string>{"state.json", "state.json.lock"}));
  EXPECT_EQ(names_in(dir / "etc"), std::vector<std::string>{"state.json"});
  EXPECT_EQ(testing::read_file(dir / "etc" / "state.json"), "root's");
}

// A path is examined once: a link on the way when it is opened fails with ELOOP, a link the process
// may follow included, where the system is asked to refuse links (Links::OwnOrRoot, for a path
// whose links resolve_for_writing has already replaced).
TEST(DirectoryTest, ADirectoryIsNeverOpenedThroughALinkPutInItsPlace) {
  testing::TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "own");
  // Followed when resolved first: the process's own link.
  auto opened = Directory::open(dir / "own" / "sub");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->path(), dir / "real" / "sub");
  // Refused when met by the system: as after a swap.
  const int fd =
      internal::open_without_links(AT_FDCWD, (dir / "own" / "sub").c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ELOOP);
  auto any = Directory::open(dir / "own" / "sub", Links::Any);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->path(), dir / "own" / "sub");
}

// Directory::create makes each missing directory in its parent held open and says which it made,
// the outermost first, so that each can be removed again where it was made; an existing directory
// is made by nobody.
TEST(DirectoryTest, CreateSaysWhichDirectoriesItMadeAndWhere) {
  testing::TempDir dir;
  fs::create_directory(dir / "a");
  std::vector<MadeDirectory> made;
  auto created = Directory::create(dir / "a" / "b" / "c", 0700, Links::OwnOrRoot, &made);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].name, "b");
  EXPECT_EQ(made[1].name, "c");
  // Moved away, the directories are still removed where they were made.
  fs::rename(dir / "a", dir / "moved");
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    ASSERT_TRUE(it->parent.remove_directory(it->name));
  }
  EXPECT_TRUE(fs::is_empty(dir / "moved"));
  made.clear();
  ASSERT_TRUE(Directory::create(dir / "moved", 0700, Links::OwnOrRoot, &made));
  EXPECT_TRUE(made.empty());
  // A dangling link on the way is something other than a directory: nothing is made where it
  // points.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  auto dangling = Directory::create(dir / "dangling" / "x");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().os_error().code(), EEXIST);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Both ways of refusing every link on the way: the system's own (openat2), and the walk a name at
// a time where the system has none. Each refuses a link at any name, the last included, and opens
// what has none, "." and ".." among its names.
TEST(OpenWithoutLinksTest, RefusesALinkAnywhereOnTheWayAndMakesNothing) {
  testing::TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_symlink("real", dir / "swapped");
  fs::create_symlink("made", dir / "real" / "to-made");
  using Open = int (*)(int, const char*, int, mode_t);
  const std::vector<std::pair<const char*, Open>> ways = {
      {"openat2 or the walk", &internal::open_without_links},
      {"the walk", &internal::open_without_links_by_name},
  };
  for (const auto& [way_name, open] : ways) {
    SCOPED_TRACE(way_name);
    const int made = open(AT_FDCWD, (dir / "real" / "made").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(made, 0) << std::strerror(errno);
    ::close(made);
    for (const fs::path& fine :
         {dir / "real" / "." / "sub" / ".." / "made", dir / "real" / "sub", fs::path("/")}) {
      SCOPED_TRACE(fine);
      const int fd = open(AT_FDCWD, fine.c_str(), O_RDONLY, 0);
      EXPECT_GE(fd, 0) << std::strerror(errno);
      if (fd >= 0) ::close(fd);
    }
    for (const fs::path& way : {dir / "swapped" / "lock", dir / "swapped" / ".." / "real" / "made",
                                dir / "real" / "to-made", dir / "swapped"}) {
      SCOPED_TRACE(way);
      for (const int flags : {O_RDWR | O_CREAT, O_RDONLY | O_DIRECTORY, O_PATH}) {
        errno = 0;
        EXPECT_EQ(open(AT_FDCWD, way.c_str(), flags, 0600), -1);
        EXPECT_EQ(errno, ELOOP);
      }
    }
    EXPECT_EQ(names_in(dir / "real"), (std::vector<std::string>{"made", "sub", "to-made"}));
    fs::remove(dir / "real" / "made");
  }
}

TEST(DirectoryTest, EntriesNamesEachEntryOnce) {
  testing::TempDir dir;
  testing::write_file(dir / "a", "1");
  testing::write_file(dir / ".hidden", "2");
  ASSERT_TRUE(create_dir_all(dir / "sub"));
  auto opened = Directory::open(dir.path());
  ASSERT_TRUE(opened);
  auto names = opened->entries();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "sub"}));

  auto missing = Directory::open(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().os_error().is_not_found());
  auto file = Directory::open(dir / "a");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().os_error().code(), ENOTDIR);
}

}  // namespace
}  // namespace norvo::os
