#include "norvo/os/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "norvo/testing/test_util.hpp"

namespace norvo::os {
namespace {

using norvo::testing::bytes_of;

TEST(FileTest, WritesAndReadsWholeFiles) {
  norvo::testing::TempDir dir;
  std::vector<std::uint8_t> big(3 * 1024 * 1024 + 7);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  for (const auto& content : {std::vector<std::uint8_t>{}, bytes_of("x"), big}) {
    SCOPED_TRACE(content.size());
    ASSERT_TRUE(write_file(dir / "f", content));
    auto back = read_file(dir / "f");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), content);
  }
}

TEST(FileTest, ReadingMissingFileReportsNotFound) {
  norvo::testing::TempDir dir;
  auto r = read_file(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

TEST(FileTest, ReadingDirectoryFails) {
  norvo::testing::TempDir dir;
  auto r = read_file(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EISDIR);
}

TEST(FileTest, CreateDirAllMakesParentsAndAcceptsExisting) {
  norvo::testing::TempDir dir;
  auto deep = dir / "a/b/c";
  ASSERT_TRUE(create_dir_all(deep));
  ASSERT_TRUE(create_dir_all(deep));
  auto is_dir = path_is_directory(deep);
  ASSERT_TRUE(is_dir);
  EXPECT_TRUE(*is_dir);
}

TEST(FileTest, CreateDirAllOverFileReportsFileExists) {
  norvo::testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "plain", bytes_of("x")));
  auto r = create_dir_all(dir / "plain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EEXIST);
  auto below = create_dir_all(dir / "plain/sub");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().code(), ENOTDIR);
  // A link to a directory is one; a link to nothing is not.
  std::filesystem::create_directory_symlink(dir / "real", dir / "to-real");
  std::filesystem::create_directory(dir / "real");
  EXPECT_TRUE(create_dir_all(dir / "to-real"));
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  auto dangling = create_dir_all(dir / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().code(), EEXIST);
}

TEST(FileTest, CreateDirAllGivesEachNewDirectoryItsMode) {
  norvo::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const mode_t saved = ::umask(0);
  const bool made = create_dir_all(dir / "a/b", 0700).has_value();
  ::umask(saved);
  ASSERT_TRUE(made);
  for (const auto& p : {dir / "a", dir / "a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The system reads a path only up to a NUL: acting on it would touch another, shorter path.
TEST(FileTest, PathsHoldingANulAreRefusedAndNothingIsTouched) {
  norvo::testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "made", bytes_of("x")));
  const std::filesystem::path cut = (dir / "made").string() + std::string("\0/deeper", 8);
  const std::string why = "path contains a NUL character";
  EXPECT_EQ(create_dir_all(cut).error().message(), why);
  EXPECT_EQ(path_is_directory(cut).error().message(), why);
  EXPECT_EQ(read_file(cut).error().message(), why);
  EXPECT_EQ(write_file(cut, bytes_of("y")).error().message(), why);
  EXPECT_EQ(FileHandle::open_regular_read(cut).error().message(), why);
  EXPECT_EQ(rename_replacing(dir / "made", cut).error().message(), why);
  EXPECT_EQ(remove_file(cut).error().message(), why);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"made"});
  auto back = read_file(dir / "made");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "x");
}

TEST(FileTest, RenameReplacesAndRemoveDeletes) {
  norvo::testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "new", bytes_of("new")));
  ASSERT_TRUE(write_file(dir / "old", bytes_of("old")));
  ASSERT_TRUE(rename_replacing(dir / "new", dir / "old"));
  auto back = read_file(dir / "old");
  EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), bytes_of("new"));
  ASSERT_TRUE(remove_file(dir / "old"));
  EXPECT_TRUE(read_file(dir / "old").error().is_not_found());
  EXPECT_TRUE(remove_file(dir / "old").error().is_not_found());
}

TEST(FileTest, FullFlushWorksOnFilesAndDirectories) {
  norvo::testing::TempDir dir;
  auto f = FileHandle::create(dir / "f");
  ASSERT_TRUE(f);
  ASSERT_TRUE(write_all(f->fd(), bytes_of("data")));
  EXPECT_TRUE(full_flush(f->fd()));
  auto d = FileHandle::open_read(dir.path());
  ASSERT_TRUE(d);
  EXPECT_TRUE(full_flush(d->fd()));
  EXPECT_EQ(full_flush(-1).error().code(), EBADF);
}

TEST(BufferedFileWriterTest, KeepsOrderAcrossSmallAndLargeWrites) {
  norvo::testing::TempDir dir;
  std::string want;
  {
    auto f = FileHandle::create(dir / "f");
    ASSERT_TRUE(f);
    BufferedFileWriter w(f->fd(), 8);
    for (std::string_view piece : {"ab", "c", "defghij", "0123456789abcdef", "", "xyz"}) {
      w.write(piece);
      want += piece;
    }
    w.put('!');
    want += '!';
    ASSERT_TRUE(w.finish());
  }
  auto back = read_file(dir / "f");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), want);
}

TEST(BufferedFileWriterTest, ReportsFirstFailureAtFinish) {
  norvo::testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", bytes_of("x")));
  auto f = FileHandle::open_read(dir / "f");  // not writable
  ASSERT_TRUE(f);
  BufferedFileWriter w(f->fd(), 4);
  w.write(std::string_view("more than four bytes"));
  w.write(std::string_view("and more"));
  auto r = w.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EBADF);
}

}  // namespace
}  // namespace norvo::os
