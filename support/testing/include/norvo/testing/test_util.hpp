// Test helpers shared by every test program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::testing {

// A fresh directory under the system temporary directory, removed with everything in it when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The repository's testdata/ directory (NORVO_TESTDATA_DIR, set by the build).
std::filesystem::path testdata_dir();

// Reads a whole file; fails the current test (and returns "") when it cannot.
std::string read_file(const std::filesystem::path& p);

// Writes a whole file, creating or truncating it.
void write_file(const std::filesystem::path& p, std::string_view contents);

// The names of the entries of the directory `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Makes this process the user `uid` of the group `gid`, with no supplementary groups: a child
// forked to act as another user calls it (only root may). False when it cannot.
bool become_user(uid_t uid, gid_t gid);

// A copy of the bytes of `text`, for tests that keep or change them.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace norvo::testing
