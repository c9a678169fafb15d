// Operating-system failures as this system shows them: the platform's description of the error
// number followed by " (os error N)", or, for the few input/output failures this system detects
// itself, a fixed text of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvo::os {

// Room enough for message() of any error the system reports, and of this system's own texts.
inline constexpr std::size_t kMessageRoom = 256;

// The platform's description of an error number, such as "No such file or directory" for ENOENT.
std::string describe_errno(int code);

// One failed input/output operation. Either carries an error number reported by the system or a
// fixed text made by this system (for example "failed to write whole buffer").
class OsError {
 public:
  // The failure the system reported with error number `code`.
  static OsError from_errno(int code) noexcept { return OsError(code, {}); }
  // The failure of the last system call, taken from errno.
  static OsError last() noexcept;
  // A failure detected by this system itself; displayed as `text` alone.
  static OsError custom(std::string text) { return OsError(0, std::move(text)); }

  // The error number, or 0 for a failure of this system's own.
  int code() const noexcept { return code_; }
  // True when the system reported that the path does not exist.
  bool is_not_found() const noexcept;

  // "{description} (os error {code})", or the own text of a custom failure.
  std::string message() const;

  // Appends message() to `out` without allocating: as much of it as the room `out` already has
  // (its capacity beyond its size) takes. For an error told once a change is in place, when
  // memory may have run out: the text it joins is given room for it beforehand (kMessageRoom).
  void append_message_to(std::string& out) const noexcept;

  friend bool operator==(const OsError&, const OsError&) = default;

 private:
  OsError(int code, std::string text) noexcept : code_(code), text_(std::move(text)) {}
  int code_;
  std::string text_;
};

}  // namespace norvo::os
