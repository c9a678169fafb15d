// UTF-8 decoding and encoding shared by every module that looks at text byte by byte: message
// quoting, identifier diagnostics, white-space checks, lossy display of paths and arguments.
//
// Well-formed means what the Unicode standard says: no overlong forms, no surrogates, nothing
// past U+10FFFF. An ill-formed sequence is reported with the length of its maximal subpart (the
// longest prefix that could still have begun a well-formed sequence, at least one byte), so a
// lossy display replaces each such prefix by one U+FFFD, as the Unicode standard recommends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvo::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One decoded character, or an ill-formed sequence when `code_point` is empty.
struct Utf8Char {
  std::optional<char32_t> code_point;
  std::size_t length;  // bytes consumed: the character, or the maximal subpart; at least 1
};

// Decodes the sequence starting at byte `pos` of `s` (`pos` < `s.size()`).
Utf8Char decode_utf8(std::string_view s, std::size_t pos) noexcept;

// Whether all of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

// `s` with each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Appends the UTF-8 encoding of `cp` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace norvo::text
