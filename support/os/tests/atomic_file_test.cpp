#include "norvo/os/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvo/testing/test_util.hpp"

namespace norvo::os {
namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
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

TEST(FileLockTest, CreatesTheLockFileWithOwnerOnlyMode) {
  testing::TempDir dir;
  auto lock = FileLock::acquire(dir / "state.json.lock");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(mode_of(dir / "state.json.lock"), 0600u);
  EXPECT_FALSE(FileLock::acquire(dir / "nowhere" / "x.lock"));
}

TEST(FileLockTest, SaysOnceThatItWaitsWhenTheLockIsHeldAndTakesItWhenReleased) {
  testing::TempDir dir;
  const auto path = dir / "state.json.lock";
  int notices = 0;
  // Free: taken at once, nothing said.
  auto free = FileLock::acquire(path, std::chrono::milliseconds(10), [&] { ++notices; });
  ASSERT_TRUE(free);
  EXPECT_EQ(notices, 0);
  // Held (each open file description is its own holder, also within one process): after the
  // patience the waiter says so, and it gets the lock once the holder lets go.
  auto waiting = FileLock::acquire(path, std::chrono::milliseconds(10), [&] {
    ++notices;
    *free = FileLock();
  });
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->held());
  EXPECT_EQ(notices, 1);
}

}  // namespace
}  // namespace norvo::os
