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
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../src/internal/rename_over.hpp"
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

// A path is walked once, a name at a time, each held open: the process's own link on the way is
// followed, and the directory reached is the one held, its path free of the link. With Links::Any
// the system opens the path as it is.
TEST(DirectoryTest, ADirectoryIsOpenedThroughTheLinksThatMayBeFollowed) {
  testing::TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "own");
  auto opened = Directory::open(dir / "own" / "sub");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->path(), dir / "real" / "sub");
  EXPECT_TRUE(opened->readable());
  auto any = Directory::open(dir / "own" / "sub", Links::Any);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->path(), dir / "own" / "sub");
  // "." and ".." as the system walks them, after the links before them.
  auto dotted = Directory::open(dir / "own" / "." / "sub" / ".." / "sub");
  ASSERT_TRUE(dotted) << dotted.error().message();
  struct stat a {
  }, b{};
  ASSERT_EQ(::fstat(dotted->fd(), &a), 0);
  ASSERT_EQ(::stat((dir / "real" / "sub").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// The final name a walk ends at is looked at once: whatever takes its place afterwards is met
// through the directory held, never followed. A link put there is refused when the name is opened
// (ELOOP), and a write replaces the link itself, in the directory held, writing nothing where it
// points.
TEST(PlaceTest, AFinalNameSwappedForALinkAfterTheWalkIsNeverFollowed) {
  testing::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "etc");
  testing::write_file(dir / "home" / "state.json", "mine");
  testing::write_file(dir / "etc" / "state.json", "root's");
  auto place = Place::find(dir / "home" / "state.json");
  ASSERT_TRUE(place) << place.error().message();
  EXPECT_EQ(place->name(), "state.json");
  EXPECT_EQ(place->path(), dir / "home" / "state.json");
  // The user's own link now stands at the name, the file moved beside it.
  fs::create_symlink(dir / "etc" / "state.json", dir / "home" / "link");
  ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "home" / "state.json").c_str(), AT_FDCWD,
                        (dir / "home" / "link").c_str(), RENAME_EXCHANGE),
            0)
      << std::strerror(errno);
  auto read = place->directory().open_entry(place->name(), O_RDONLY);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), ELOOP);
  ASSERT_TRUE(write_file_atomic(*place, [](BufferedFileWriter& w) -> Result<void, OsError> {
    w.write(std::string_view("new"));
    return {};
  }));
  EXPECT_FALSE(fs::is_symlink(dir / "home" / "state.json"));
  EXPECT_EQ(testing::read_file(dir / "home" / "state.json"), "new");
  EXPECT_EQ(testing::read_file(dir / "etc" / "state.json"), "root's");
}

// A write that names the file it read is installed only over that file: whatever took its name
// since (a link, another file) stays, the write fails at its Install step, and its temporary file
// is gone. Over the file read, the old one is removed, as a rename would.
TEST(PlaceTest, AWriteReplacesOnlyTheFileItRead) {
  testing::TempDir dir;
  testing::write_file(dir / "elsewhere", "root's");
  const auto write = [&](const struct stat& read) {
    auto place = Place::find(dir / "state.json", {.follow_final = false});
    EXPECT_TRUE(place);
    return write_file_atomic(*place,
                             [](BufferedFileWriter& w) -> Result<void, OsError> {
                               w.write(std::string_view("new"));
                               return {};
                             },
                             {.replaced = read});
  };
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    int error;  // 0: written
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, 0},
      {"a link took the name",
       [&] {
         fs::rename(dir / "state.json", dir / "moved");
         fs::create_symlink(dir / "elsewhere", dir / "state.json");
       },
       ELOOP},
      {"another file took the name",
       [&] {
         fs::rename(dir / "state.json", dir / "moved");
         testing::write_file(dir / "state.json", "another");
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : names_in(dir.path())) {
      if (name != "elsewhere") fs::remove(dir / name);
    }
    testing::write_file(dir / "state.json", "old");
    struct stat read {};
    ASSERT_EQ(::stat((dir / "state.json").c_str(), &read), 0);
    c.meanwhile();
    const auto before = names_in(dir.path());
    auto written = write(read);
    EXPECT_EQ(testing::read_file(dir / "elsewhere"), "root's");
    if (c.error == 0) {
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(testing::read_file(dir / "state.json"), "new");
      EXPECT_EQ(names_in(dir.path()), before);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step(), AtomicWriteStep::Install);
    if (c.error > 0) {
      EXPECT_EQ(written.error().code(), c.error);
    }
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(testing::read_file(dir / "moved"), "old");
    EXPECT_NE(testing::read_file(dir / "state.json"), "new");
  }
}

// Stands in for another party that renames in a write's directory at the moments inside
// Directory::rename_over, while it lives: `act` runs at each of them.
class Meanwhile {
 public:
  using Act = std::function<void(internal::RenameOverMoment)>;
  explicit Meanwhile(Act act) {
    current() = std::move(act);
    internal::rename_over_meanwhile = [](internal::RenameOverMoment moment) { current()(moment); };
  }
  ~Meanwhile() {
    internal::rename_over_meanwhile = nullptr;
    current() = {};
  }
  Meanwhile(const Meanwhile&) = delete;
  Meanwhile& operator=(const Meanwhile&) = delete;

 private:
  static Act& current() {
    static Act act;
    return act;
  }
};

// Each entry of `dir`, sorted: "name: content" for a file, "name -> target" for a link.
std::vector<std::string> described(const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(dir)) {
    const fs::path entry = dir / name;
    out.push_back(fs::is_symlink(entry) ? name + " -> " + fs::read_symlink(entry).string()
                                        : name + ": " + testing::read_file(entry));
  }
  return out;
}

void exchange(const fs::path& a, const fs::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
}

// Writes "new" over dir/state.json, only over the file `read` (its temporary named
// state.json.new).
Result<void, AtomicWriteError> write_over(const testing::TempDir& dir, const struct stat& read) {
  auto place = Place::find(dir / "state.json", {.follow_final = false});
  EXPECT_TRUE(place);
  return write_file_atomic(
      *place,
      [](BufferedFileWriter& w) -> Result<void, OsError> {
        w.write(std::string_view("new"));
        return {};
      },
      {.replaced = read, .temporary_name = [] { return std::string("state.json.new"); }});
}

// The user's link has taken the name of the file read, and the user renames that file back over
// the name once the new file has taken it. The write's one exchange displaced the link, not the
// file read: it is undone and the write fails, with the link at the name and the file read kept,
// where the exchange back put it. The new file is gone, as the user's rename removed it.
TEST(PlaceTest, AWriteWhoseExchangeDisplacedALinkFailsWhateverComesBackToTheName) {
  testing::TempDir dir;
  testing::write_file(dir / "elsewhere", "root's");
  testing::write_file(dir / "state.json", "old");
  struct stat read {};
  ASSERT_EQ(::stat((dir / "state.json").c_str(), &read), 0);
  fs::rename(dir / "state.json", dir / "moved");
  fs::create_symlink(dir / "elsewhere", dir / "state.json");
  bool renamed = false;
  const Meanwhile user([&](internal::RenameOverMoment moment) {
    if (moment != internal::RenameOverMoment::Exchanged || renamed) return;
    renamed = true;
    fs::rename(dir / "moved", dir / "state.json");
  });
  auto written = write_over(dir, read);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step(), AtomicWriteStep::Install);
  EXPECT_EQ(written.error().code(), ELOOP);
  EXPECT_EQ(described(dir.path()),
            (std::vector<std::string>{"elsewhere: root's",
                                      "state.json -> " + (dir / "elsewhere").string(),
                                      "state.json.new: old"}));
}

// Another file has taken the name of the file read, and another party goes on renaming at the
// moments between the write's exchange and its exchange back. The write fails, and the name holds
// what the exchange back put there; nothing is removed but the write's own temporary file, and
// that only while its name holds it.
TEST(PlaceTest, AWriteOverANameThatKeepsChangingFailsAndRemovesNothingElse) {
  testing::TempDir dir;
  using Moment = internal::RenameOverMoment;
  struct Case {
    const char* what;
    std::function<void(Moment)> act;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"the name swapped for their file at every moment",
       [&](Moment) { exchange(dir / "state.json", dir / "theirs"); },
       {"moved: old", "state.json: another", "theirs: their own"}},
      {"the name swapped for their file once, just after the exchange",
       [&](Moment moment) {
         if (moment == Moment::Exchanged) exchange(dir / "state.json", dir / "theirs");
       },
       {"moved: old", "state.json: another", "state.json.new: their own", "theirs: new"}},
      {"the file read swapped back in before the exchange back",
       [&](Moment moment) {
         if (moment == Moment::Examined) exchange(dir / "state.json", dir / "moved");
       },
       {"moved: new", "state.json: another", "state.json.new: old", "theirs: their own"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : names_in(dir.path())) fs::remove(dir / name);
    testing::write_file(dir / "state.json", "old");
    struct stat read {};
    ASSERT_EQ(::stat((dir / "state.json").c_str(), &read), 0);
    fs::rename(dir / "state.json", dir / "moved");
    testing::write_file(dir / "state.json", "another");
    testing::write_file(dir / "theirs", "their own");
    const Meanwhile party(c.act);
    auto written = write_over(dir, read);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step(), AtomicWriteStep::Install);
    EXPECT_EQ(written.error().os_error().message(),
              "replaced by another file while this one was written");
    EXPECT_EQ(described(dir.path()), c.after);
  }
}

// A walk that meets a directory that does not exist stops there: the rest is to be made, in the
// directory held, and nothing is made until it is asked for.
TEST(PlaceTest, MissingDirectoriesAreMadeInTheDirectoryTheWalkHeld) {
  testing::TempDir dir;
  auto place = Place::find(dir / "a" / "b" / "file");
  ASSERT_TRUE(place) << place.error().message();
  EXPECT_EQ(place->missing(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(place->name(), "file");
  EXPECT_EQ(place->path(), dir / "a" / "b" / "file");
  EXPECT_TRUE(names_in(dir.path()).empty());
  fs::rename(dir.path(), dir.path().string() + ".moved");
  std::vector<MadeDirectory> made;
  ASSERT_TRUE(place->make_directories(0700, &made));
  EXPECT_TRUE(place->complete());
  EXPECT_EQ(made.size(), 2u);
  EXPECT_TRUE(fs::is_directory(dir.path().string() + ".moved/a/b"));
  fs::rename(dir.path().string() + ".moved", dir.path());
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
