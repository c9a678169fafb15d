/*
 * Helpers for tests: a temporary directory made on construction and deleted with all its contents
 * on destruction, the test data location, whole-file reading and writing, a sorted directory
 * listing, and dropping to another user. Problems are reported with gtest's ADD_FAILURE, so the
 * test goes on and is marked failed rather than stopped.
 */
#include "norvo/testing/test_util.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace norvo::testing {

TempDir::TempDir() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  // When the system temporary directory cannot be found, /tmp is used instead.
  if (ec) base = "/tmp";
  std::string templ = (base / "norvo-test-XXXXXX").string();
  // mkdtemp writes its random suffix into the buffer in place, which is why the template is a
  // mutable string that then holds the created path.
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << templ;
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission first so tests that made read-only directories clean up too.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adding owner_all keeps the other bits and lets remove_all enter and empty directories a test
    // made read-only; errors land in ec and end the walk instead of throwing.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path testdata_dir() {
  // The environment variable wins over the build-time NORVO_TESTDATA_DIR; an empty value counts as
  // unset.
  if (const char* env = std::getenv("NORVO_TESTDATA_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
#ifdef NORVO_TESTDATA_DIR
  return NORVO_TESTDATA_DIR;
#else
  return "testdata";
#endif
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << p;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view contents) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) ADD_FAILURE() << "cannot write " << p;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes the result independent of the order the directory yields its entries.
  std::sort(names.begin(), names.end());
  return names;
}

bool become_user(uid_t uid, gid_t gid) {
  // Groups are dropped before the user id changes, because after setuid the process may no longer
  // change them; the chain stops at the first failing call.
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

}  // namespace norvo::testing
