#include "norvo/os/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvo/testing/test_util.hpp"

namespace norvo::os {
namespace {

using testing::names_in;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The lock file at `path`, taken in its directory found by one walk of the path, as a program
// takes a lock beside a file.
Result<FileLock, OsError> lock_at(const std::filesystem::path& path,
                                  std::chrono::milliseconds patience = {},
                                  const std::function<void()>& on_wait = {},
                                  const std::optional<FileLock::Keeper>& keeper = std::nullopt) {
  auto place = Place::find(path, {.follow_final = false});
  if (!place) return fail(place.error().os_error());
  if (!place->complete()) return fail(OsError::from_errno(ENOENT));
  return FileLock::acquire(place->directory(), place->name(), patience, on_wait, keeper);
}

TEST(AtomicFileTest, CreatesAndReplacesLeavingNoTemporaryFile) {
  testing::TempDir dir;
  const auto path = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(path, norvo::byte_view("old"), {.mode = 0600}));
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(write_file_atomic(path, norvo::byte_view("new content"), {.mode = 0600}));
  EXPECT_EQ(testing::read_file(path), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// What holds the final name is replaced, never written through: the other name of a hard link
// keeps its bytes, and a FIFO (which would block a writer with no reader) gives way to the file.
// Unflushed writes replace alike.
TEST(AtomicFileTest, ReplacesAHardLinkOrAFifoWithoutWritingThroughIt) {
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flushed" : "not flushed");
    testing::TempDir dir;
    testing::write_file(dir / "elsewhere", "keep me");
    std::filesystem::create_hard_link(dir / "elsewhere", dir / "linked");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    const AtomicWriteOptions options{.mode = 0600, .follow_symlinks = false, .flush = flush};
    ASSERT_TRUE(write_file_atomic(dir / "linked", norvo::byte_view("new"), options));
    ASSERT_TRUE(write_file_atomic(dir / "fifo", norvo::byte_view("new"), options));
    EXPECT_EQ(testing::read_file(dir / "elsewhere"), "keep me");
    EXPECT_EQ(testing::read_file(dir / "linked"), "new");
    EXPECT_EQ(testing::read_file(dir / "fifo"), "new");
    EXPECT_EQ(mode_of(dir / "fifo"), 0600u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere", "fifo", "linked"}));
  }
}

TEST(AtomicFileTest, StreamsFromAProducerAndKeepsTheOldFileWhenItFails) {
  testing::TempDir dir;
  const auto path = dir / "doc.json";
  testing::write_file(path, "old");
  auto ok = write_file_atomic(path, [](BufferedFileWriter& w) -> Result<void, OsError> {
    w.write(std::string_view("a"));
    w.write(std::string_view("b"));
    return {};
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(testing::read_file(path), "ab");
  auto failed = write_file_atomic(path, [](BufferedFileWriter& w) -> Result<void, OsError> {
    w.write(std::string_view("partial"));
    return fail(OsError::custom("producer gave up"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "producer gave up");
  EXPECT_EQ(testing::read_file(path), "ab");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.json"});
}

TEST(AtomicFileTest, NoReplaceRefusesAnExistingFileAndLeavesItAlone) {
  testing::TempDir dir;
  const auto path = dir / "state.json";
  testing::write_file(path, "theirs");
  auto r = write_file_atomic(path, norvo::byte_view("mine"), {.mode = 0600, .replace = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EEXIST);
  EXPECT_EQ(testing::read_file(path), "theirs");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  const auto fresh = dir / "fresh.json";
  ASSERT_TRUE(write_file_atomic(fresh, norvo::byte_view("mine"), {.mode = 0600, .replace = false}));
  EXPECT_EQ(testing::read_file(fresh), "mine");
}

TEST(AtomicFileTest, KeepsTheModeOfAReplacedFileWhenAsked) {
  testing::TempDir dir;
  const auto path = dir / "store.json";
  testing::write_file(path, "x");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(
      write_file_atomic(path, norvo::byte_view("y"), {.mode = 0666, .keep_existing_mode = true}));
  EXPECT_EQ(mode_of(path), 0640u);
  ASSERT_TRUE(write_file_atomic(path, norvo::byte_view("z"), {.mode = 0600}));
  EXPECT_EQ(mode_of(path), 0600u);
}

// The owner and group of the file replaced, set before its mode: a change of owner would clear
// the set-user-id bit kept from it. A link at the name that is itself replaced gives nothing.
// Only root may give a file to another user.
TEST(AtomicFileTest, KeepsTheOwnerOfAReplacedFileWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kUser = 65534;  // nobody
  constexpr gid_t kGroup = 65534;
  testing::TempDir dir;
  const auto owner_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return std::pair{st.st_uid, st.st_gid};
  };
  const AtomicWriteOptions keep{.keep_existing_mode = true, .keep_existing_owner = true};
  const auto path = dir / "tool";
  testing::write_file(path, "old");
  ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 04750), 0);
  ASSERT_TRUE(write_file_atomic(path, norvo::byte_view("new"), keep));
  EXPECT_EQ(owner_of(path), std::pair(kUser, kGroup));
  EXPECT_EQ(mode_of(path), 04750u);

  std::filesystem::create_symlink("tool", dir / "link");
  ASSERT_TRUE(write_file_atomic(dir / "link", norvo::byte_view("newer"), keep));
  EXPECT_EQ(owner_of(path), std::pair(kUser, kGroup));
  AtomicWriteOptions replace_link = keep;
  replace_link.follow_symlinks = false;
  ASSERT_TRUE(write_file_atomic(dir / "link", norvo::byte_view("file"), replace_link));
  EXPECT_EQ(owner_of(dir / "link"), std::pair(::geteuid(), ::getegid()));

  ASSERT_TRUE(write_file_atomic(path, norvo::byte_view("mine"), {.mode = 0600}));
  EXPECT_EQ(owner_of(path), std::pair(::geteuid(), ::getegid()));
}

// A process that may not give the file the replaced file's owner writes it as its own, as it
// would without the option.
TEST(AtomicFileTest, AProcessThatMayNotKeepTheOwnerWritesTheFileAsItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kUser = 65534;  // nobody
  constexpr gid_t kGroup = 65534;
  testing::TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), kUser, kGroup), 0);
  const auto path = dir / "store.json";
  testing::write_file(path, "root's");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool as_user = testing::become_user(kUser, kGroup);
    const bool written =
        as_user && write_file_atomic(path, norvo::byte_view("user's"),
                                     {.keep_existing_mode = true, .keep_existing_owner = true});
    ::_exit(written ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(testing::read_file(path), "user's");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(AtomicFileTest, WritesThroughASymbolicLinkWhichKeepsPointingAtItsTarget) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  testing::write_file(dir / "real" / "state.json", "old");
  std::filesystem::create_symlink("real/state.json", dir / "link.json");
  ASSERT_TRUE(write_file_atomic(dir / "link.json", norvo::byte_view("new")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
  EXPECT_EQ(testing::read_file(dir / "real" / "state.json"), "new");
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"state.json"});
}

TEST(AtomicFileTest, AFailureToCreateTheTemporaryFileReportsTheSystemError) {
  testing::TempDir dir;
  auto r = write_file_atomic(dir / "missing" / "state.json", norvo::byte_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ENOENT);
  EXPECT_EQ(r.error().step(), AtomicWriteStep::Create);
  EXPECT_EQ(r.error().path().parent_path(), dir / "missing");
  EXPECT_TRUE(r.error().path().filename().string().starts_with(".state.json.tmp-"));
}

TEST(AtomicFileTest, ReportsTheStepThatFailedWithItsPathAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  {
    SCOPED_TRACE("the final name is a directory that is not empty: the rename fails");
    std::filesystem::create_directories(dir / "taken" / "inside");
    auto r = write_file_atomic(dir / "taken", norvo::byte_view("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step(), AtomicWriteStep::Install);
    EXPECT_EQ(r.error().path(), dir / "taken");
  }
  {
    SCOPED_TRACE("the producer gives up");
    auto r = write_file_atomic(dir / "doc", [](BufferedFileWriter&) -> Result<void, OsError> {
      return fail(OsError::custom("producer gave up"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step(), AtomicWriteStep::Write);
    EXPECT_EQ(r.error().path().parent_path(), dir.path());
    EXPECT_EQ(r.error().message(), "producer gave up");
  }
  {
    SCOPED_TRACE("a final name holding a NUL");
    const std::filesystem::path cut = (dir / "doc").string() + std::string("\0x", 2);
    auto r = write_file_atomic(cut, norvo::byte_view("x"), {.follow_symlinks = false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step(), AtomicWriteStep::Resolve);
    EXPECT_EQ(r.error().message(), "path contains a NUL character");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicFileTest, NamesTheTemporaryFileAsAskedAndTakesAFreshNameWhenOneIsTaken) {
  testing::TempDir dir;
  testing::write_file(dir / ".busy", "someone else's");
  std::vector<std::string> offered{".busy", ".mine"};
  std::size_t asked = 0;
  std::vector<std::string> seen_while_writing;
  auto r = write_file_atomic(dir / "object",
                             [&](BufferedFileWriter& w) -> Result<void, OsError> {
                               seen_while_writing = names_in(dir.path());
                               w.write(std::string_view("content"));
                               return {};
                             },
                             {.mode = 0600, .follow_symlinks = false, .temporary_name = [&] {
                                return offered.at(asked++);
                              }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(seen_while_writing, (std::vector<std::string>{".busy", ".mine"}));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".busy", "object"}));
  EXPECT_EQ(testing::read_file(dir / ".busy"), "someone else's");
  EXPECT_EQ(testing::read_file(dir / "object"), "content");
  EXPECT_EQ(mode_of(dir / "object"), 0600u);
}

TEST(AtomicFileTest, TheLastWordComesWithTheContentFlushedAndNothingYetInstalled) {
  testing::TempDir dir;
  const auto path = dir / "state.json";
  testing::write_file(path, "old");
  std::vector<std::string> seen;
  const auto look = [&] {
    seen = names_in(dir.path());
    for (const std::string& name : seen) {
      if (name != "state.json") {
        EXPECT_EQ(testing::read_file(dir / name), "new");
      }
    }
    EXPECT_EQ(testing::read_file(path), "old");
  };
  auto refused = write_file_atomic(path, norvo::byte_view("new"),
                                   {.before_install = [&]() -> Result<void, OsError> {
                                     look();
                                     return fail(OsError::from_errno(ENOSPC));
                                   }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step(), AtomicWriteStep::Install);
  EXPECT_EQ(refused.error().code(), ENOSPC);
  EXPECT_EQ(seen.size(), 2u);  // the file and its temporary
  EXPECT_EQ(testing::read_file(path), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

  auto made =
      write_file_atomic(dir / "fresh.json", norvo::byte_view("new"),
                        {.replace = false, .before_install = [&]() -> Result<void, OsError> {
                           EXPECT_FALSE(std::filesystem::exists(dir / "fresh.json"));
                           return {};
                         }});
  ASSERT_TRUE(made);
  EXPECT_EQ(testing::read_file(dir / "fresh.json"), "new");
}

// A final name near the file system's limit leaves no room for what the usual temporary name
// adds: the temporary then takes the shortened form, and every name the file system takes can be
// written and replaced. A final name that is itself too long fails before anything is made.
TEST(AtomicFileTest, WritesEveryNameTheFileSystemTakesAndRefusesALongerOne) {
  testing::TempDir dir;
  const std::size_t limit = file_name_limit(dir.path());
  for (const std::size_t length : {limit - 22, limit - 21, limit - 1, limit}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    ASSERT_TRUE(write_file_atomic(dir / name, norvo::byte_view("old")));
    ASSERT_TRUE(write_file_atomic(dir / name, norvo::byte_view("new")));
    EXPECT_EQ(testing::read_file(dir / name), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    std::filesystem::remove(dir / name);
  }
  auto r = write_file_atomic(dir / std::string(limit + 1, 'n'), norvo::byte_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step(), AtomicWriteStep::Create);
  EXPECT_EQ(r.error().code(), ENAMETOOLONG);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// The names of temporary files, as the one who later clears a directory recognises them: the
// usual form, and for a long name the shortened form, which keeps long names that begin alike
// apart and never cuts a character.
TEST(AtomicFileTest, RecognisesTheTemporaryNamesOfAFinalNameInBothForms) {
  constexpr std::size_t kLimit = 255;
  const std::string digits = "0123456789abcdef";
  EXPECT_EQ(temporary_name_prefix("state.json", kLimit), ".state.json.tmp-");
  EXPECT_TRUE(is_temporary_name(".state.json.tmp-" + digits, "state.json", kLimit));

  const std::string long_name = std::string(235, 's') + ".json";
  const std::string other = std::string(235, 's') + ".jsom";
  const std::string prefix = temporary_name_prefix(long_name, kLimit);
  EXPECT_EQ(prefix.size() + 16, kLimit);
  EXPECT_TRUE(prefix.starts_with("." + std::string(216, 's') + "~")) << prefix;
  EXPECT_TRUE(prefix.ends_with(".tmp-")) << prefix;
  EXPECT_NE(temporary_name_prefix(other, kLimit), prefix);
  struct Case {
    std::string candidate;
    bool is_temporary;
  };
  const std::vector<Case> cases{
      {prefix + digits, true},
      {"." + long_name + ".tmp-" + digits, true},  // the usual form, from a roomier file system
      {prefix + "0123456789ABCDEF", false},
      {prefix + digits.substr(1), false},
      {prefix + digits + "0", false},
      {temporary_name_prefix(other, kLimit) + digits, false},
      {long_name, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(is_temporary_name(c.candidate, long_name, kLimit), c.is_temporary);
  }

  // A two-byte character across the cut is left out whole.
  const std::string accented = std::string(215, 's') + "\u00e9" + std::string(30, 's');
  EXPECT_TRUE(
      temporary_name_prefix(accented, kLimit).starts_with("." + std::string(215, 's') + "~"));
}

// Asked to, a write whose final name is a FIFO or a pipe goes into it where it is: a reader
// waiting on it gets the content, and the node stays. A regular file is still replaced.
TEST(AtomicFileTest, WritesIntoAFifoOrAPipeInPlaceWhenAsked) {
  testing::TempDir dir;
  const AtomicWriteOptions in_place{.special_files_in_place = true};
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader is there first (opened without waiting), so the writer's open does not wait.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  bool after_write = false;
  ASSERT_TRUE(write_file_atomic(fifo, norvo::byte_view("through the fifo"),
                                {.before_install = [&]() -> Result<void, OsError> {
                                   after_write = true;
                                   return {};
                                 },
                                 .special_files_in_place = true}));
  EXPECT_TRUE(after_write);
  char buffer[64] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 16);
  EXPECT_EQ(std::string_view(buffer, 16), "through the fifo");
  ::close(reader);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string through_fd = "/proc/self/fd/" + std::to_string(fds[1]);
  ASSERT_TRUE(write_file_atomic(through_fd, norvo::byte_view("through a pipe"), in_place));
  ::close(fds[1]);
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 14);
  EXPECT_EQ(std::string_view(buffer, 14), "through a pipe");
  ::close(fds[0]);

  testing::write_file(dir / "file", "old");
  ASSERT_TRUE(write_file_atomic(dir / "file", norvo::byte_view("new"), in_place));
  EXPECT_EQ(testing::read_file(dir / "file"), "new");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fifo", "file"}));
}

// The lock file holds nothing, and whoever may change what it guards must be able to open it:
// a new one is readable by all, whatever the umask. One that cannot be had fails.
TEST(FileLockTest, CreatesTheLockFileReadableByAllWhateverTheUmask) {
  testing::TempDir dir;
  const mode_t umask_before = ::umask(077);
  auto lock = lock_at(dir / "state.json.lock");
  ::umask(umask_before);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(mode_of(dir / "state.json.lock"), 0644u);
  // An existing lock file keeps its mode.
  ASSERT_EQ(::chmod((dir / "state.json.lock").c_str(), 0600), 0);
  *lock = FileLock();
  ASSERT_TRUE(lock_at(dir / "state.json.lock"));
  EXPECT_EQ(mode_of(dir / "state.json.lock"), 0600u);

  auto missing = lock_at(dir / "nowhere" / "x.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
  std::filesystem::create_directory(dir / "dir.lock");
  auto directory = lock_at(dir / "dir.lock");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code(), EISDIR);
}

TEST(FileLockTest, SaysOnceThatItWaitsWhenTheLockIsHeldAndTakesItWhenReleased) {
  testing::TempDir dir;
  const auto path = dir / "state.json.lock";
  int notices = 0;
  // Free: taken at once, nothing said.
  auto free = lock_at(path, std::chrono::milliseconds(10), [&] { ++notices; });
  ASSERT_TRUE(free);
  EXPECT_EQ(notices, 0);
  // Held (each open file description is its own holder, also within one process): after the
  // patience the waiter says so, and it gets the lock once the holder lets go.
  auto waiting = lock_at(path, std::chrono::milliseconds(10), [&] {
    ++notices;
    *free = FileLock();
  });
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->held());
  EXPECT_EQ(notices, 1);
  // A patience longer than the clock can count is no error: the lock is taken once free.
  *waiting = FileLock();
  auto patient = lock_at(path, std::chrono::milliseconds::max(), [&] { ++notices; });
  ASSERT_TRUE(patient);
  EXPECT_EQ(notices, 1);
}

// Links on the way to a file that is created, locked or replaced: the process's own and root's
// are followed, another user's never. Each link is named here by what it stands for; those of
// "user" belong to another user than the test's (root).
class WalkTest : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 65534;  // nobody

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    std::filesystem::create_directories(dir_ / "real" / "sub");
    std::filesystem::create_directories(dir_ / "etc");
    testing::write_file(dir_ / "etc" / "passwd", "root:x:0:0");
    std::filesystem::create_symlink("real", dir_ / "own-dir");
    std::filesystem::create_symlink(dir_ / "real" / "sub" / "state.json", dir_ / "own-file");
    std::filesystem::create_symlink("own-loop", dir_ / "own-loop");
    user_link("etc", dir_ / "user-dir");
    user_link("etc/passwd", dir_ / "user-file");
    user_link("etc/nologin", dir_ / "user-dangling");
    user_link("../etc", dir_ / "real" / "user-inner");
    // The test's own link, whose target goes through the user's.
    std::filesystem::create_symlink("user-dir/passwd", dir_ / "own-to-user");
    ASSERT_EQ(::mkfifo((dir_ / "etc" / "fifo").c_str(), 0666), 0);
    user_link("etc/fifo", dir_ / "user-fifo");
  }

  void user_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0) << link;
  }

  // Everything under etc/ (the stand-in for a directory the user may not write), as names.
  std::vector<std::string> etc() const { return names_in(dir_ / "etc"); }

  testing::TempDir dir_;
};

// Where one walk of `path` leads: the final name's path, free of the links that were followed.
Result<std::filesystem::path, WritePathError> walked_to(const std::filesystem::path& path,
                                                        bool follow_final = true) {
  auto place = Place::find(path, {.follow_final = follow_final});
  if (!place) return fail(std::move(place).error());
  return place->path();
}

TEST_F(WalkTest, FollowsOwnLinksAndRefusesAnotherUsersAnywhereOnTheWay) {
  const auto& d = dir_;
  const std::filesystem::path state = d / "real" / "sub" / "state.json";
  struct Case {
    std::filesystem::path path;
    bool follow_final;
    std::filesystem::path resolved;  // empty: refused
    std::filesystem::path refused;   // the link the refusal names
  };
  const std::vector<Case> cases = {
      {state, true, state, {}},
      {d / "missing" / "deeper" / "file", true, d / "missing" / "deeper" / "file", {}},
      {d / "own-dir" / "sub" / "state.json", true, state, {}},
      {d / "own-file", true, state, {}},
      {d / "own-file", false, d / "own-file", {}},
      // A link at the final name that is not followed is not refused either: it is replaced.
      {d / "user-file", false, d / "user-file", {}},
      {d / "user-file", true, {}, d / "user-file"},
      {d / "user-dangling", true, {}, d / "user-dangling"},
      {d / "user-dir" / "passwd", true, {}, d / "user-dir"},
      {d / "user-dir" / "passwd", false, {}, d / "user-dir"},
      {d / "user-dir" / "new" / "file", true, {}, d / "user-dir"},
      {d / "real" / "user-inner" / "passwd", true, {}, d / "real" / "user-inner"},
      {d / "own-dir" / "user-inner" / "passwd", true, {}, d / "real" / "user-inner"},
      {d / "own-to-user", true, {}, d / "user-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.follow_final ? "" : " (final name not followed)"));
    auto r = walked_to(c.path, c.follow_final);
    if (!c.resolved.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->lexically_normal(), c.resolved);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().foreign_link());
    EXPECT_EQ(r.error().foreign_link()->link, c.refused);
    EXPECT_EQ(r.error().foreign_link()->owner, kUser);
    EXPECT_EQ(r.error().message(), "refusing to follow " + c.refused.string() +
                                       ": it is a symbolic link that belongs to another user "
                                       "(uid 65534)");
  }
  // A path without links comes back byte for byte; a cycle fails as the system's walk would.
  const std::filesystem::path odd = d / "real" / "." / "sub" / ".." / "sub" / "state.json";
  EXPECT_EQ(walked_to(odd)->native(), odd.native());
  auto loop = walked_to(d / "own-loop");
  ASSERT_FALSE(loop);
  EXPECT_FALSE(loop.error().foreign_link());
  EXPECT_EQ(loop.error().os_error().code(), ELOOP);
}

// Run as the user, the user's links are followed, and so are root's.
TEST_F(WalkTest, AnotherUserFollowsTheirOwnLinksAndRoots) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool as_user = testing::become_user(kUser, kUser);
    auto theirs = walked_to(dir_ / "user-dir" / "passwd");
    auto roots = walked_to(dir_ / "own-dir" / "sub" / "state.json");
    const bool followed = theirs && *theirs == dir_ / "etc" / "passwd" && roots &&
                          *roots == dir_ / "real" / "sub" / "state.json";
    ::_exit(as_user && followed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Whatever creates, locks or replaces a file refuses the user's link before anything is made,
// and makes nothing where it points; the process's own links are followed as before. With
// Links::Any (a backup target's directory) every link is followed.
TEST_F(WalkTest, NothingIsWrittenLockedOrMadeThroughAnotherUsersLink) {
  const auto& d = dir_;
  const std::vector<std::string> before = etc();
  const std::string refused = "refusing to follow " + (d / "user-dir").string() +
                              ": it is a symbolic link that belongs to another user (uid 65534)";
  const auto bytes = norvo::byte_view("new");

  auto written = write_file_atomic(d / "user-dir" / "passwd", bytes);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step(), AtomicWriteStep::Resolve);
  EXPECT_EQ(written.error().message(), refused);
  written = write_file_atomic(d / "user-dir" / "new", bytes, {.follow_symlinks = false});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), refused);
  written = write_file_atomic(d / "user-dangling", bytes);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step(), AtomicWriteStep::Resolve);
  // Nor is a FIFO or a device reached through one written in place.
  written = write_file_atomic(d / "user-fifo", bytes, {.special_files_in_place = true});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step(), AtomicWriteStep::Resolve);

  auto lock = lock_at(d / "user-dir" / "passwd.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), refused);

  for (const auto& made : {d / "user-dir", d / "user-dir" / "new", d / "user-dir" / "a" / "b"}) {
    SCOPED_TRACE(made);
    auto r = create_dir_all(made);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refused);
  }
  EXPECT_EQ(etc(), before);
  EXPECT_EQ(testing::read_file(d / "etc" / "passwd"), "root:x:0:0");

  // The process's own links.
  ASSERT_TRUE(write_file_atomic(d / "own-dir" / "sub" / "state.json", bytes));
  EXPECT_EQ(testing::read_file(d / "real" / "sub" / "state.json"), "new");
  EXPECT_TRUE(lock_at(d / "own-dir" / "sub" / "state.json.lock"));
  EXPECT_TRUE(std::filesystem::exists(d / "real" / "sub" / "state.json.lock"));
  ASSERT_TRUE(create_dir_all(d / "own-dir" / "made" / "deeper"));
  EXPECT_TRUE(std::filesystem::is_directory(d / "real" / "made" / "deeper"));
  EXPECT_TRUE(create_dir_all(d / "own-dir"));

  // Any link, for a path whoever made the link could name directly.
  ASSERT_TRUE(create_dir_all(d / "user-dir" / "objects", 0700, Links::Any));
  ASSERT_TRUE(write_file_atomic(d / "user-dir" / "objects" / "o", bytes,
                                {.follow_symlinks = false, .links = Links::Any}));
  EXPECT_EQ(testing::read_file(d / "etc" / "objects" / "o"), "new");
}

}  // namespace
}  // namespace norvo::os
