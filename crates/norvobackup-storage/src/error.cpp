/*
 * Builds StorageError values and their messages. display_path turns a path's native bytes into
 * valid UTF-8 by copying each well-formed sequence as it is. Each ill-formed maximal subpart
 * becomes one replacement character, so the Io error's path text is always valid UTF-8.
 */
#include "norvobackup/storage/error.hpp"

#include <cstddef>
#include <string>

namespace norvobackup {
namespace {

// The three bytes appended in place of each ill-formed subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or, when it is ill-formed, the
// negated length of its maximal subpart (at least one byte), which is shown as one U+FFFD.
std::ptrdiff_t utf8_sequence(std::string_view s) {
  // Reads s[0] without checking, so s must not be empty; display_path's loop ensures that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0, C1 and F5 to FF never start a sequence, so they fall to the -1 branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 needs A0 or above to rule out overlong forms, and ED stops at 9F to rule out surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 needs 90 or above against overlong forms, and F4 stops at 8F to cap at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off at the end counts the bytes seen so far. For example, E2 82 at the end
    // gives -2, shown as one replacement.
    if (i >= s.size()) return -static_cast<std::ptrdiff_t>(i);
    const auto b = static_cast<unsigned char>(s[i]);
    // A bad byte is not consumed. E0 80 gives -1, then 80 is read again as a start byte, giving
    // two replacements.
    if (b < lo || b > hi) return -static_cast<std::ptrdiff_t>(i);
    // Only the first continuation byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
  }
  return static_cast<std::ptrdiff_t>(need + 1);
}

}  // namespace

namespace internal {

std::string display_path(const std::filesystem::path& path) {
  std::string_view s = path.native();
  std::string out;
  // Only a guess at the size: each bad byte can grow to three bytes of output.
  out.reserve(s.size());
  while (!s.empty()) {
    std::ptrdiff_t n = utf8_sequence(s);
    if (n > 0) {
      out.append(s.substr(0, static_cast<std::size_t>(n)));
      s.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append(kReplacement);
      s.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

}  // namespace internal

StorageError StorageError::not_found(const norvocore::ObjectId& id) {
  // Kinds other than Io carry an empty op, an empty path and an empty custom OsError.
  return StorageError(Kind::NotFound, id.to_string(), {}, {}, norvo::os::OsError::custom({}));
}

StorageError StorageError::undecodable(const norvocore::ObjectId& id) {
  return StorageError(Kind::Undecodable, id.to_string(), {}, {}, norvo::os::OsError::custom({}));
}

StorageError StorageError::identity_mismatch(const norvocore::ObjectId& id) {
  return StorageError(Kind::IdentityMismatch, id.to_string(), {}, {},
                      norvo::os::OsError::custom({}));
}

StorageError StorageError::io(std::string_view op, const std::filesystem::path& path,
                              norvo::os::OsError source) {
  return StorageError(Kind::Io, {}, std::string(op), internal::display_path(path),
                      std::move(source));
}

StorageError StorageError::probe_mismatch() {
  return StorageError(Kind::ProbeMismatch, {}, {}, {}, norvo::os::OsError::custom({}));
}

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return "object " + id_text_ + " not found on this target";
    case Kind::Undecodable:
      return "object " + id_text_ +
             " is corrupt on this target: stored bytes do not decode as a stored object";
    case Kind::IdentityMismatch:
      return "object " + id_text_ +
             " is corrupt on this target: on-disk contents identify as a different object";
    case Kind::Io:
      return "failed to " + op_ + " at " + path_ + ": " + source_.message();
    case Kind::ProbeMismatch:
      return "target probe failed: wrote a probe payload but read back different bytes";
  }
  // Reached only for a kind value outside the enum.
  return {};
}

}  // namespace norvobackup
