#include "norvo/os/system_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

namespace norvo::os {
namespace {

// strerror_r comes in two shapes: the XSI one returns an int and fills the buffer, the GNU one
// returns the text (which may or may not be the buffer). Both are handled here.
[[maybe_unused]] std::string from_strerror_result(int rc, const char* buffer, int code) {
  if (rc != 0) return "Unknown error " + std::to_string(code);
  return buffer;
}
[[maybe_unused]] std::string from_strerror_result(const char* text, const char*, int code) {
  if (text == nullptr) return "Unknown error " + std::to_string(code);
  return text;
}

}  // namespace

std::string describe_errno(int code) {
  char buffer[256] = {};
  return from_strerror_result(::strerror_r(code, buffer, sizeof buffer), buffer, code);
}

OsError OsError::last() noexcept { return from_errno(errno); }

bool OsError::is_not_found() const noexcept { return code_ == ENOENT; }

std::string OsError::message() const {
  if (code_ == 0) return text_;
  return describe_errno(code_) + " (os error " + std::to_string(code_) + ")";
}

}  // namespace norvo::os
