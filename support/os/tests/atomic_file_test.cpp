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
