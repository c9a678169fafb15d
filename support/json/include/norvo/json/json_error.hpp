// Reading errors of the JSON layer and the helpers that build them.
//
// A reading error carries its text and the position where the reader met the fault. Errors made
// by a value's own checks (a refused identifier, a missing member) start without a position; the
// reader gives them one at the point where the enclosing value ends, exactly where the reference
// JSON library reports them. `message()` renders "{text} at line {line} column {column}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace norvo::json {

// A reading error. `line` counts from 1; `column` is the number of bytes since the last line
// feed. A line of 0 means the error has no position yet.
struct Error {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  // "{text} at line {line} column {column}", or the bare text while there is no position.
  std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// What a reader found where it expected something else, as the messages name it:
// "integer `5`", "floating point `1.5`", "string \"x\"", "boolean `true`", "null", "sequence",
// "map".
struct Found {
  std::string text;

  static Found unsigned_integer(std::uint64_t v);
  static Found signed_integer(std::int64_t v);
  static Found floating(double v);
  static Found boolean(bool v);
  static Found string(std::string_view v);
  static Found null();
  static Found sequence();
  static Found map();
};

// Position-less errors made by visitors and record tables; the reader positions them.
// "{text}" as is.
Error custom_error(std::string text);
// "invalid type: {found}, expected {expected}"
Error invalid_type(const Found& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
Error invalid_value(const Found& found, std::string_view expected);
// "invalid length {n}, expected {expected}"
Error invalid_length(std::size_t n, std::string_view expected);
// "unknown variant `{name}`, expected {list}": `a`; `a` or `b`; one of `a`, `b`, `c`.
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "missing field `{name}`"
Error missing_field(std::string_view name);
// "duplicate field `{name}`"
Error duplicate_field(std::string_view name);

// The fixed syntax messages of the reader.
namespace msg {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedSomeIdent = "expected ident";
inline constexpr std::string_view kExpectedSomeValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace msg

}  // namespace norvo::json
