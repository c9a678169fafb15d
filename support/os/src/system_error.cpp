#include "norvo/os/system_error.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace norvo::os {
namespace {

// strerror_r comes in two shapes: the XSI one returns an int and fills the buffer, the GNU one
// returns the text (which may or may not be the buffer). Both give the description, or none.
[[maybe_unused]] const char* description_in(int rc, const char* buffer) {
  return rc == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* description_in(const char* text, const char*) { return text; }

// The platform's description of `code`, in `buffer` or in static storage; none when it has none.
// Allocates nothing.
const char* describe_into(int code, std::array<char, 256>& buffer) noexcept {
  return description_in(::strerror_r(code, buffer.data(), buffer.size()), buffer.data());
}

// Appends `text` to `out` as far as the room `out` already has allows, so never allocates.
void append_within(std::string& out, std::string_view text) noexcept {
  out.append(text.data(), std::min(out.capacity() - out.size(), text.size()));
}

void append_number_within(std::string& out, int n) noexcept {
  std::array<char, 16> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  append_within(out,
                std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

}  // namespace

std::string describe_errno(int code) {
  std::array<char, 256> buffer{};
  const char* text = describe_into(code, buffer);
  return text != nullptr ? std::string(text) : "Unknown error " + std::to_string(code);
}

OsError OsError::last() noexcept { return from_errno(errno); }

bool OsError::is_not_found() const noexcept { return code_ == ENOENT; }

std::string OsError::message() const {
  if (code_ == 0) return text_;
  return describe_errno(code_) + " (os error " + std::to_string(code_) + ")";
}

void OsError::append_message_to(std::string& out) const noexcept {
  if (code_ == 0) {
    append_within(out, text_);
    return;
  }
  std::array<char, 256> buffer{};
  const char* text = describe_into(code_, buffer);
  if (text == nullptr) {
    append_within(out, "Unknown error ");
    append_number_within(out, code_);
  } else {
    append_within(out, text);
  }
  append_within(out, " (os error ");
  append_number_within(out, code_);
  append_within(out, ")");
}

}  // namespace norvo::os
