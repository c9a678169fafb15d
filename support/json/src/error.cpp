// Reading errors: rendering and the helpers that build the typed-layer messages.
#include "norvo/json/error.hpp"

#include <string>

#include "norvo/json/reader.hpp"
#include "norvo/json/writer.hpp"
#include "text_form.hpp"

namespace norvo::json {

std::string Error::message() const {
  if (!has_position()) return text;
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Unexpected Unexpected::unsigned_integer(std::uint64_t v) {
  return {"integer `" + std::to_string(v) + "`"};
}
Unexpected Unexpected::signed_integer(std::int64_t v) {
  return {"integer `" + std::to_string(v) + "`"};
}
// The number is written by append_f64 and wrapped in backticks, like the integer forms above.
Unexpected Unexpected::floating(double v) {
  std::string text = "floating point `";
  append_f64(text, v);
  text.push_back('`');
  return {std::move(text)};
}
Unexpected Unexpected::boolean(bool v) { return {v ? "boolean `true`" : "boolean `false`"}; }
// The value is written by append_quoted, not between backticks, so quotes and escapes follow that
// helper.
Unexpected Unexpected::string(std::string_view v) {
  std::string text = "string ";
  internal::append_quoted(text, v);
  return {std::move(text)};
}
Unexpected Unexpected::null() { return {"null"}; }
Unexpected Unexpected::sequence() { return {"sequence"}; }
Unexpected Unexpected::map() { return {"map"}; }

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::U64:
      return Unexpected::unsigned_integer(u);
    case Kind::I64:
      return Unexpected::signed_integer(i);
    case Kind::F64:
      return Unexpected::floating(f);
  }
  // Reached only when kind matches none of the cases above. It then falls back to showing the
  // floating member.
  return Unexpected::floating(f);
}

// Builds the error with line and column 0. Every message helper below goes through it.
Error custom_error(std::string text) { return Error{std::move(text), 0, 0}; }

Error invalid_type(const Unexpected& found, std::string_view expected) {
  std::string text = "invalid type: ";
  text += found.text;
  text += ", expected ";
  text += expected;
  return custom_error(std::move(text));
}

Error invalid_value(const Unexpected& found, std::string_view expected) {
  std::string text = "invalid value: ";
  text += found.text;
  text += ", expected ";
  text += expected;
  return custom_error(std::move(text));
}

// For example, n = 2 and expected "a tuple of 3" give "invalid length 2, expected a tuple of 3".
Error invalid_length(std::size_t n, std::string_view expected) {
  std::string text = "invalid length " + std::to_string(n) + ", expected ";
  text += expected;
  return custom_error(std::move(text));
}

// The wording depends on how many names there are. None gives "there are no variants", one gives
// "`a`", and two give "`a` or `b`". Three or more give "one of `a`, `b`, `c`", with a comma before
// every name after the first.
Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string text = "unknown variant `";
  text += name;
  text += "`, expected ";
  if (names.empty()) {
    text += "there are no variants";
  } else if (names.size() == 1) {
    text += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    text += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    text += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ", ";
      text += "`" + std::string(names[i]) + "`";
    }
  }
  return custom_error(std::move(text));
}

Error missing_field(std::string_view name) {
  return custom_error("missing field `" + std::string(name) + "`");
}

Error duplicate_field(std::string_view name) {
  return custom_error("duplicate field `" + std::string(name) + "`");
}

}  // namespace norvo::json
