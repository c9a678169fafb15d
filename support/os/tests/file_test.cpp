#include "norvo/os/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <new>
#include <span>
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

// Piece i of a write_pieces test: `length(i)` bytes that say which piece they belong to.
std::string piece_text(std::size_t i, std::size_t length) {
  std::string text(length, static_cast<char>('a' + i % 26));
  if (length > 0) text[0] = static_cast<char>('0' + i % 10);
  return text;
}

// Whatever the thread count, the pieces land in index order after what was written before and
// before what is written after, as if made and written one after another; and starting the
// writeback along the way, or bounding what waits for the disk (which cuts a block larger than
// the buffer at each stride), changes nothing in the file.
TEST(BufferedFileWriterTest, WritesPiecesInOrderWhateverTheThreads) {
  struct Case {
    std::size_t count;
    std::size_t capacity;
    std::size_t threads;
    std::size_t writeback;  // stride, 0 for none
    std::size_t bound;      // bound_unflushed's limit, 0 for none
  };
  for (const Case& c :
       {Case{0, 16, 4, 0, 0}, Case{1, 16, 4, 0, 0}, Case{5, 1, 3, 0, 0}, Case{40, 9, 1, 5, 0},
        Case{40, 9, 2, 0, 0}, Case{200, 13, 8, 7, 0}, Case{333, 64, 5, 1, 0}, Case{0, 16, 1, 0, 2},
        Case{40, 9, 2, 0, 22}, Case{200, 13, 8, 7, 31}, Case{333, 64, 5, 0, 1000}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.count << " pieces of up to " << c.capacity << ", " << c.threads
                 << " threads, writeback " << c.writeback << ", bound " << c.bound);
    norvo::testing::TempDir dir;
    // Lengths from 0 to the whole capacity.
    const auto length = [&](std::size_t i) { return (i * 7 + 3) % (c.capacity + 1); };
    std::string block;  // larger than the buffer: written straight through
    for (int i = 0; i < 100; ++i) block += static_cast<char>('A' + i % 50);
    std::string want = "head" + block;
    for (std::size_t i = 0; i < c.count; ++i) want += piece_text(i, length(i));
    want += "tail";
    {
      auto f = FileHandle::create(dir / "f");
      ASSERT_TRUE(f);
      BufferedFileWriter w(f->fd(), 8);
      w.start_writeback_every(c.writeback);
      if (c.bound != 0) w.bound_unflushed(c.bound);
      w.write(std::string_view("head"));
      w.write(block);
      w.write_pieces(
          c.count, c.capacity,
          [&](std::size_t i, std::span<std::uint8_t> room) {
            EXPECT_EQ(room.size(), c.capacity);
            const std::string text = piece_text(i, length(i));
            std::copy(text.begin(), text.end(), room.begin());
            return text.size();
          },
          c.threads);
      w.write(std::string_view("tail"));
      ASSERT_TRUE(w.finish());
    }
    EXPECT_EQ(norvo::testing::read_file(dir / "f"), want);
  }
}

// A failed write ends the pieces as it ends plain writes: the first failure is the one finish
// reports, and after a failure that came before them no piece is made at all.
TEST(BufferedFileWriterTest, WritingPiecesKeepsTheFirstFailure) {
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    FileHandle file(full);
    BufferedFileWriter w(file.fd(), 8);
    std::atomic<std::size_t> made{0};
    const auto produce = [&](std::size_t, std::span<std::uint8_t> room) {
      made.fetch_add(1);
      std::fill(room.begin(), room.end(), std::uint8_t{'x'});
      return room.size();
    };
    w.write_pieces(50, 32, produce, threads);
    EXPECT_LT(made.load(), 50u);  // the failure of the first write stops the making
    const std::size_t after_first = made.load();
    w.write_pieces(50, 32, produce, threads);
    EXPECT_EQ(made.load(), after_first);
    auto r = w.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ENOSPC);
  }
}

// Memory running out while a piece is made ends the writing at that piece, on whichever thread
// it was made: the pieces before it are in the file, none after it, every thread is done, and
// the exception reaches the caller.
TEST(BufferedFileWriterTest, AnExceptionWhileMakingAPieceEndsTheWritingThere) {
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    norvo::testing::TempDir dir;
    std::string want = "head";
    for (std::size_t i = 0; i < 17; ++i) want += piece_text(i, 5);
    {
      auto f = FileHandle::create(dir / "f");
      ASSERT_TRUE(f);
      BufferedFileWriter w(f->fd(), 8);
      w.write(std::string_view("head"));
      EXPECT_THROW(w.write_pieces(
                       60, 5,
                       [&](std::size_t i, std::span<std::uint8_t> room) -> std::size_t {
                         if (i == 17) throw std::bad_alloc();
                         const std::string text = piece_text(i, 5);
                         std::copy(text.begin(), text.end(), room.begin());
                         return text.size();
                       },
                       threads),
                   std::bad_alloc);
      ASSERT_TRUE(w.finish());
    }
    EXPECT_EQ(norvo::testing::read_file(dir / "f"), want);
  }
}

}  // namespace
}  // namespace norvo::os
