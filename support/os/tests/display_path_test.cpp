/*
 * Checks that display_path shows a path's raw bytes as UTF-8. Well-formed sequences are kept, each
 * ill-formed sequence gets one replacement, and an empty path gives empty text.
 */
#include "norvo/os/display_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace norvo::os {
namespace {

TEST(DisplayPathTest, ShowsTheBytesAsUtf8WithEachIllFormedSequenceReplaced) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"/backups/caf\xC3\xA9/state.json", "/backups/caf\xC3\xA9/state.json"},
      {"dir/a\xFF/b", "dir/a\xEF\xBF\xBD/b"},
      // A cut-off sequence is one replacement character, not one per byte.
      {"x\xE2\x82/y", "x\xEF\xBF\xBD/y"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Tracing by the expected text identifies which case failed.
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(display_path(std::filesystem::path(c.bytes)), c.shown);
  }
}

}  // namespace
}  // namespace norvo::os
