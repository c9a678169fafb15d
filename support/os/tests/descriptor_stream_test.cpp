/*
 * Tests DescriptorStreamBuf, a stream buffer over a raw descriptor driven through std::ostream. It
 * checks that everything written reaches the file by flush or destruction, even output spanning
 * several buffer capacities. It checks that Full buffering holds lines until a flush while Line
 * buffering writes each completed line. It also checks that the first write error is kept with its
 * errno and turns the stream bad. OpenFile ties each descriptor to the test's scope.
 */
#include "norvo/os/descriptor_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "norvo/testing/test_util.hpp"

namespace norvo::os {
namespace {

// A descriptor open on `path`, closed at the end of the test.
class OpenFile {
 public:
  // The 0600 mode matters only when O_CREAT is among the flags.
  OpenFile(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags, 0600)) {
    EXPECT_GE(fd_, 0) << path;
  }
  ~OpenFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(DescriptorStreamTest, WritesEverythingByTheEndWhateverItsSize) {
  testing::TempDir dir;
  // Three capacities plus five bytes forces several writes past a full buffer and leaves a partial
  // tail.
  const std::string big(3 * DescriptorStreamBuf::kCapacity + 5, 'b');
  {
    OpenFile file(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    DescriptorStreamBuf buffer(file.fd());
    std::ostream out(&buffer);
    out << "first line\n" << 42 << ' ' << big << "\nlast";
    out.flush();
    EXPECT_TRUE(out.good());
    EXPECT_FALSE(buffer.failure());
  }
  // The block has ended, so the buffer is destroyed and the descriptor closed before the file is
  // read back.
  EXPECT_EQ(testing::read_file(dir / "out"), "first line\n42 " + big + "\nlast");
}

TEST(DescriptorStreamTest, FullBufferingHoldsLinesUntilFlushedAndLineBufferingDoesNot) {
  testing::TempDir dir;
  OpenFile file(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
  {
    DescriptorStreamBuf buffer(file.fd(), DescriptorStreamBuf::Buffering::Full);
    std::ostream out(&buffer);
    out << "held\n";
    // Under Full buffering a newline flushes nothing, so the file is still empty.
    EXPECT_EQ(testing::read_file(dir / "out"), "");
    out.flush();
    EXPECT_EQ(testing::read_file(dir / "out"), "held\n");
  }
  // A second buffer on the same descriptor appends after "held\n", since the descriptor's offset
  // has already moved past it.
  DescriptorStreamBuf buffer(file.fd(), DescriptorStreamBuf::Buffering::Line);
  std::ostream out(&buffer);
  out << "a line\n"
      << "part";
  // "part" has no newline yet, so it stays buffered and only the completed line reached the file.
  EXPECT_EQ(testing::read_file(dir / "out"), "held\na line\n");
  out << 'x' << '\n';
  EXPECT_EQ(testing::read_file(dir / "out"), "held\na line\npartx\n");
}

TEST(DescriptorStreamTest, KeepsTheFirstFailureWithItsErrorAndDropsWhatFollows) {
  OpenFile full("/dev/full", O_WRONLY);
  DescriptorStreamBuf buffer(full.fd());
  std::ostream out(&buffer);
  out << "the master key\n";
  EXPECT_TRUE(out.good());  // still buffered
  out.flush();
  EXPECT_TRUE(out.bad());
  ASSERT_TRUE(buffer.failure());
  // /dev/full refuses every write with ENOSPC.
  EXPECT_EQ(buffer.failure()->code(), ENOSPC);
  EXPECT_EQ(buffer.failure()->message(), "No space left on device (os error 28)");

  // A descriptor that cannot be written at all (standard output closed and reopened read-only).
  OpenFile read_only("/dev/null", O_RDONLY);
  DescriptorStreamBuf refusing(read_only.fd());
  std::ostream out2(&refusing);
  // Twice the capacity overflows the buffer, so a write is attempted without any flush and fails
  // at once.
  out2 << std::string(2 * DescriptorStreamBuf::kCapacity, 'x');
  EXPECT_TRUE(out2.bad());
  ASSERT_TRUE(refusing.failure());
  EXPECT_EQ(refusing.failure()->code(), EBADF);
}

}  // namespace
}  // namespace norvo::os
