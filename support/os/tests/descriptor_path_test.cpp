#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "norvo/os/directory.hpp"
#include "norvo/testing/test_util.hpp"

namespace norvo::os {
namespace {

// The walk that asks for descriptors tells each name of one of the process's descriptors by its
// number, through links of its own too; a path that merely reaches the same file as a descriptor,
// or a look-alike, gives nothing.
TEST(DescriptorPathTest, RecognisesTheNamesOfTheProcesssOwnDescriptorsOnly) {
  if (!std::filesystem::is_directory("/proc/self/fd")) GTEST_SKIP() << "no /proc here";
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string n = std::to_string(fd);
  const std::string pid = std::to_string(::getpid());
  std::filesystem::create_symlink("/dev/stdout", dir / "to-stdout");
  std::filesystem::create_symlink("/proc/self/fd/" + n, dir / "to-fd");
  std::filesystem::create_symlink("to-fd", dir / "to-link");
  std::filesystem::create_symlink("/proc/self/fd", dir / "fd-dir");

  struct Case {
    std::filesystem::path path;
    std::optional<int> expected;
  };
  const std::vector<Case> cases{
      {"/dev/stdin", 0},
      {"/dev/stdout", 1},
      {"/dev/stderr", 2},
      {"/dev/fd/" + n, fd},
      {"/proc/self/fd/" + n, fd},
      {"/proc/thread-self/fd/" + n, fd},
      {"/proc/" + pid + "/fd/" + n, fd},
      {"/proc/self/fd/999999", 999999},  // closed: still a descriptor's name
      {dir / "to-stdout", 1},
      {dir / "to-fd", fd},
      {dir / "to-link", fd},
      {dir / "fd-dir" / n, fd},
      {"/proc/self/fd/0" + n, std::nullopt},  // the system takes no leading zero either
      {"/proc/self/fd/" + n + "/", std::nullopt},
      {"/proc/self/fd/99999999999", std::nullopt},
      {"/proc/self/fdinfo/" + n, std::nullopt},
      {"/proc/1/fd/0", ::getpid() == 1 ? std::optional<int>(0) : std::nullopt},
      {dir / "file", std::nullopt},  // the file descriptor `fd` holds, by its own name
      {dir / "missing", std::nullopt},
      {n, std::nullopt},  // relative, in a directory of no descriptors
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A walk that cannot go on (another process's descriptors, say) names no descriptor.
    auto place = Place::find(c.path, {.descriptors = true});
    EXPECT_EQ(place ? place->descriptor() : std::nullopt, c.expected);
  }
  // Without asking, a descriptor's name is a name like any other.
  auto plain = Place::find("/dev/stdout", {.follow_final = false});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->descriptor(), std::nullopt);
  ::close(fd);
}

}  // namespace
}  // namespace norvo::os
