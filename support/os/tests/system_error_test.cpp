#include "norvo/os/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace norvo::os {
namespace {

TEST(OsErrorTest, ShowsDescriptionAndNumber) {
  struct Case {
    int code;
    std::string want;
  };
  for (const Case& c : {
           Case{ENOENT, "No such file or directory (os error " + std::to_string(ENOENT) + ")"},
           Case{EACCES, "Permission denied (os error " + std::to_string(EACCES) + ")"},
           Case{EEXIST, "File exists (os error " + std::to_string(EEXIST) + ")"},
           Case{ENOTDIR, "Not a directory (os error " + std::to_string(ENOTDIR) + ")"},
           Case{EISDIR, "Is a directory (os error " + std::to_string(EISDIR) + ")"},
       }) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(OsError::from_errno(c.code).message(), c.want);
  }
}

TEST(OsErrorTest, CustomFailureShowsOnlyItsText) {
  OsError e = OsError::custom("path exists and is not a directory");
  EXPECT_EQ(e.message(), "path exists and is not a directory");
  EXPECT_EQ(e.code(), 0);
  EXPECT_FALSE(e.is_not_found());
}

TEST(OsErrorTest, NotFoundIsRecognised) {
  EXPECT_TRUE(OsError::from_errno(ENOENT).is_not_found());
  EXPECT_FALSE(OsError::from_errno(EACCES).is_not_found());
}

}  // namespace
}  // namespace norvo::os
