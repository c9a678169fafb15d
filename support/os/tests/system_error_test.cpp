/*
 * Checks OsError: from_errno gives the system's description followed by "(os error N)", custom
 * keeps only its own text with code 0, append_message_to adds message() to a string without
 * growing its capacity, and is_not_found tells ENOENT from other errors.
 */
#include "norvo/os/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace norvo::os {
namespace {

TEST(OsErrorTest, ShowsDescriptionAndNumber) {
  struct Case {
    int code;
    std::string want;
  };
  for (const Case& c : {
           // The number is built with to_string, so each case holds whatever value the platform
           // gives that errno name.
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

// Told once a change is in place, where memory may have run out: the text of message(), in the
// room the string was given beforehand and never beyond it.
TEST(OsErrorTest, AppendsItsMessageWithinTheRoomGivenWithoutGrowing) {
  // 100000 is a number no listed errno uses, checking that an unknown code still fits the room.
  for (const OsError& error : {OsError::from_errno(EIO), OsError::from_errno(100000),
                               OsError::custom("failed to write whole buffer")}) {
    SCOPED_TRACE(error.message());
    std::string text = "writing a/b: ";
    text.reserve(text.size() + kMessageRoom);
    const std::size_t capacity = text.capacity();
    error.append_message_to(text);
    EXPECT_EQ(text, "writing a/b: " + error.message());
    EXPECT_EQ(text.capacity(), capacity);

    // Room for exactly four more bytes: resize fills the string up to capacity minus four, so only
    // the message's first four characters may be appended.
    std::string cut = "writing a/b: ";
    cut.reserve(cut.size() + 4);
    cut.resize(cut.capacity() - 4);
    const std::string before = cut;
    error.append_message_to(cut);
    EXPECT_EQ(cut, before + error.message().substr(0, 4));
  }
}

TEST(OsErrorTest, NotFoundIsRecognised) {
  EXPECT_TRUE(OsError::from_errno(ENOENT).is_not_found());
  EXPECT_FALSE(OsError::from_errno(EACCES).is_not_found());
}

}  // namespace
}  // namespace norvo::os
