// The quoted (debug) form of a text, used wherever a message shows a value between double
// quotes. Nobody escapes text for messages by hand: every such message goes through here.
//
// The text stands between double quotes. Inside, '"' and '\' are preceded by a backslash; tab,
// carriage return, line feed and NUL are written \t, \r, \n and \0; every other character of the
// Unicode general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (the space itself excepted), and
// every character with the property Grapheme_Extend, is written as \u{hex} (lower-case digits,
// no leading zeros); all other characters, the single quote included, are written unchanged.
// A byte that is not part of well-formed UTF-8 is written as \x and two lower-case hex digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvo::text {

// The quoted form of `text`, quotes included.
std::string debug_str(std::string_view text);

// Appends the quoted form of `text` to `out`.
void append_debug_str(std::string& out, std::string_view text);

// The pieces of the quoted form, for other quoted forms built the same way:
// the two-character escape of '"', '\', tab, carriage return, line feed and NUL, or empty when
// `c` is none of them;
std::string_view short_escape(char32_t c) noexcept;
// and `c` written as \u{hex} (lower-case digits, no leading zeros), appended to `out`.
void append_unicode_escape(std::string& out, char32_t c);

namespace internal {
// Table lookups behind debug_str, exposed for tests.
bool is_printable(char32_t c) noexcept;
bool is_grapheme_extend(char32_t c) noexcept;
}  // namespace internal

}  // namespace norvo::text
