// Reading errors: rendering and the helpers that build the typed-layer messages.
#include "norvo/json/json_error.hpp"

#include <string>

#include "norvo/json/writer.hpp"
#include "norvo/text/debug_str.hpp"

namespace norvo::json {

std::string Error::message() const {
  if (!has_position()) return text;
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A Found is only a display phrase for the value met, which invalid_type and invalid_value splice
// in after their "invalid ...: " prefix.
Found Found::unsigned_integer(std::uint64_t v) {
  std::string text = "integer `";
  text.append(std::to_string(v));
  text.push_back('`');
  return {std::move(text)};
}
Found Found::signed_integer(std::int64_t v) {
  std::string text = "integer `";
  text.append(std::to_string(v));
  text.push_back('`');
  return {std::move(text)};
}
Found Found::floating(double v) {
  std::string text = "floating point `";
  // The double is rendered by the writer's append_f64 rather than std::to_string.
  append_f64(text, v);
  text.push_back('`');
  return {std::move(text)};
}
Found Found::boolean(bool v) { return {v ? "boolean `true`" : "boolean `false`"}; }
Found Found::string(std::string_view v) {
  std::string text = "string ";
  // Unlike the backtick-quoted names elsewhere, the string goes through append_debug_str instead
  // of being appended raw.
  norvo::text::append_debug_str(text, v);
  return {std::move(text)};
}
Found Found::null() { return {"null"}; }
Found Found::sequence() { return {"sequence"}; }
Found Found::map() { return {"map"}; }

// Line and column 0 are the unpositioned form; Reader::fix_position later stamps the cursor's
// position onto such errors.
Error custom_error(std::string text) { return Error{std::move(text), 0, 0}; }

// E.g. invalid_type(Found::boolean(true), "a string") gives "invalid type: boolean `true`,
// expected a string".
Error invalid_type(const Found& found, std::string_view expected) {
  std::string text = "invalid type: ";
  text += found.text;
  text += ", expected ";
  text += expected;
  return custom_error(std::move(text));
}

Error invalid_value(const Found& found, std::string_view expected) {
  std::string text = "invalid value: ";
  text += found.text;
  text += ", expected ";
  text += expected;
  return custom_error(std::move(text));
}

// E.g. n = 3 and "a tuple of 2" gives "invalid length 3, expected a tuple of 2".
Error invalid_length(std::size_t n, std::string_view expected) {
  std::string text = "invalid length " + std::to_string(n) + ", expected ";
  text += expected;
  return custom_error(std::move(text));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string text = "unknown variant `";
  text += name;
  text += "`, expected ";
  const auto quoted = [&text](std::string_view variant) {
    text.push_back('`');
    text.append(variant);
    text.push_back('`');
  };
  // Zero names give "there are no variants", one gives "`a`", two give "`a` or `b`", and three or
  // more give "one of `a`, `b`, `c`".
  if (names.empty()) {
    text.append("there are no variants");
  } else if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    text.append(" or ");
    quoted(names[1]);
  } else {
    text.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text.append(", ");
      quoted(names[i]);
    }
  }
  return custom_error(std::move(text));
}

Error missing_field(std::string_view name) {
  // The name goes in backticks exactly as given, with no escaping.
  std::string text = "missing field `";
  text.append(name);
  text.push_back('`');
  return custom_error(std::move(text));
}

Error duplicate_field(std::string_view name) {
  std::string text = "duplicate field `";
  text.append(name);
  text.push_back('`');
  return custom_error(std::move(text));
}

}  // namespace norvo::json
