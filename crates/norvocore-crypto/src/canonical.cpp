#include "norvocore/crypto/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "norvo/text/debug_str.hpp"

namespace norvocore {
namespace {

// The composition table: for each base letter, the precomposed letter for each combining mark
// (0 where the pair does not compose). Mark columns: U+0300 grave, U+0301 acute, U+0302
// circumflex, U+0303 tilde, U+0308 diaeresis, U+030A ring above, U+030C caron.
struct Composition {
  char base;
  char16_t composed[7];
};

constexpr Composition kCompositions[] = {
    {'A', {0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0}},
    {'a', {0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0}},
    {'E', {0x00C8, 0x00C9, 0x00CA, 0, 0x00CB, 0, 0}},
    {'e', {0x00E8, 0x00E9, 0x00EA, 0, 0x00EB, 0, 0}},
    {'I', {0x00CC, 0x00CD, 0x00CE, 0, 0x00CF, 0, 0}},
    {'i', {0x00EC, 0x00ED, 0x00EE, 0, 0x00EF, 0, 0}},
    {'O', {0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0, 0}},
    {'o', {0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0, 0}},
    {'U', {0x00D9, 0x00DA, 0x00DB, 0, 0x00DC, 0, 0}},
    {'u', {0x00F9, 0x00FA, 0x00FB, 0, 0x00FC, 0, 0}},
    {'N', {0, 0, 0, 0x00D1, 0, 0, 0}},
    {'n', {0, 0, 0, 0x00F1, 0, 0, 0}},
    {'Y', {0, 0x00DD, 0, 0, 0, 0, 0}},
    {'y', {0, 0x00FD, 0, 0, 0x00FF, 0, 0}},
    {'C', {0, 0, 0, 0, 0, 0, 0x010C}},
    {'c', {0, 0, 0, 0, 0, 0, 0x010D}},
    {'S', {0, 0, 0, 0, 0, 0, 0x0160}},
    {'s', {0, 0, 0, 0, 0, 0, 0x0161}},
    {'Z', {0, 0, 0, 0, 0, 0, 0x017D}},
    {'z', {0, 0, 0, 0, 0, 0, 0x017E}},
};

// Column of a combining mark given the second byte of its UTF-8 form (0xCC 0x80..0x8C), or -1.
int mark_column(unsigned char second) noexcept {
  switch (second) {
    case 0x80:
      return 0;  // U+0300
    case 0x81:
      return 1;  // U+0301
    case 0x82:
      return 2;  // U+0302
    case 0x83:
      return 3;  // U+0303
    case 0x88:
      return 4;  // U+0308
    case 0x8A:
      return 5;  // U+030A
    case 0x8C:
      return 6;  // U+030C
    default:
      return -1;
  }
}

char16_t compose(char base, int column) noexcept {
  for (const auto& row : kCompositions) {
    if (row.base == base) return row.composed[column];
  }
  return 0;
}

void append_utf8_2(std::string& out, char16_t c) {
  // Every composed letter lies in U+0080..U+07FF: two bytes.
  out += static_cast<char>(0xC0 | (c >> 6));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string normalize_text(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A base letter is ASCII; its mark, if any, is the two bytes 0xCC xx right after it.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xCC) {
      const int column = mark_column(static_cast<unsigned char>(text[i + 2]));
      if (column >= 0) {
        const char16_t composed = compose(c, column);
        if (composed != 0) {
          append_utf8_2(out, composed);
          i += 3;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

void write_escaped_str(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (b) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

}  // namespace norvocore

namespace norvocore {
namespace {

using norvo::json::Value;

std::string join_path(const std::vector<std::string>& path) {
  if (path.empty()) return "<root>";
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i != 0) out += '.';
    out += path[i];
  }
  return out;
}

CoreError float_refusal(const std::vector<std::string>& path) {
  return CoreError::canonicalization(
      "floating-point number at " + join_path(path) +
      " cannot be canonicalised; use an integer or a decimal string in signed contracts");
}

template <class Integer>
void append_integer(std::string& out, Integer v) {
  char buffer[24];
  // 24 characters hold any 64-bit integer, so the conversion cannot fail.
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// Pops the last path element on every way out of a scope.
class PathGuard {
 public:
  PathGuard(std::vector<std::string>& path, std::string element) : path_(path) {
    path_.push_back(std::move(element));
  }
  ~PathGuard() { path_.pop_back(); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::vector<std::string>& path_;
};

}  // namespace

norvo::Result<Value, CoreError> canonicalize(const Value& value, std::vector<std::string>& path) {
  switch (value.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::U64:
    case Value::Kind::I64:
      return value;
    case Value::Kind::F64:
      return norvo::fail(float_refusal(path));
    case Value::Kind::String:
      return Value(normalize_text(value.as_string()));
    case Value::Kind::Array: {
      const Value::Array& in = value.as_array();
      Value::Array out;
      out.reserve(in.size());
      for (std::size_t i = 0; i < in.size(); ++i) {
        const Value& element = in[i];
        // Scalars other than floats cannot fail: they skip the path bookkeeping, which would
        // otherwise cost an allocation per element of every byte array.
        switch (element.kind()) {
          case Value::Kind::Null:
          case Value::Kind::Bool:
          case Value::Kind::U64:
          case Value::Kind::I64:
            out.push_back(element);
            continue;
          case Value::Kind::String:
            out.emplace_back(normalize_text(element.as_string()));
            continue;
          case Value::Kind::F64:
          case Value::Kind::Array:
          case Value::Kind::Object:
            break;
        }
        PathGuard guard(path, std::to_string(i));
        NORVO_ASSIGN_OR_RETURN(Value canonical, canonicalize(element, path));
        out.push_back(std::move(canonical));
      }
      return Value(std::move(out));
    }
    case Value::Kind::Object: {
      std::vector<std::pair<std::string, Value>> members;
      members.reserve(value.as_object().size());
      for (const auto& [key, member] : value.as_object()) {
        std::string normalized = normalize_text(key);
        PathGuard guard(path, normalized);
        NORVO_ASSIGN_OR_RETURN(Value canonical, canonicalize(member, path));
        members.emplace_back(std::move(normalized), std::move(canonical));
      }
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i - 1].first == members[i].first) {
          return norvo::fail(CoreError::canonicalization("duplicate object key " +
                                                         norvo::text::debug_str(members[i].first) +
                                                         " after Unicode normalisation"));
        }
      }
      Value::Object out;
      for (auto& [key, member] : members)
        out.emplace_hint(out.end(), std::move(key), std::move(member));
      return Value(std::move(out));
    }
  }
  return value;
}

norvo::Result<Value, CoreError> canonicalize(const Value& value) {
  std::vector<std::string> path;
  return canonicalize(value, path);
}

namespace {

// Writes a value tree compactly. With kNormalise the tree may be any checked tree: texts and
// keys are normalised on the way and members ordered by their normalised keys. Without it the
// tree must already be canonical and is written as it stands.
template <bool kNormalise>
void write_tree(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case Value::Kind::U64:
      append_integer(out, value.as_u64());
      return;
    case Value::Kind::I64:
      append_integer(out, value.as_i64());
      return;
    case Value::Kind::F64:
      // A canonical tree holds no floats; they are refused before any writing.
      out += "null";
      return;
    case Value::Kind::String:
      if constexpr (kNormalise) {
        write_escaped_str(normalize_text(value.as_string()), out);
      } else {
        write_escaped_str(value.as_string(), out);
      }
      return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_tree<kNormalise>(element, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      auto write_member = [&out, first = true](std::string_view key, const Value& member) mutable {
        if (!first) out += ',';
        first = false;
        write_escaped_str(key, out);
        out += ':';
        write_tree<kNormalise>(member, out);
      };
      out += '{';
      if constexpr (kNormalise) {
        std::vector<std::pair<std::string, const Value*>> members;
        members.reserve(value.as_object().size());
        for (const auto& [key, member] : value.as_object()) {
          members.emplace_back(normalize_text(key), &member);
        }
        std::sort(members.begin(), members.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
        for (const auto& [key, member] : members) write_member(key, *member);
      } else {
        for (const auto& [key, member] : value.as_object()) write_member(key, member);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void write_value(const Value& value, std::string& out) { write_tree<false>(value, out); }

namespace {

// The refusals of canonicalize, found by the same depth-first walk but without building the
// canonical tree: members in the object's order, a fault inside them before a duplicate key.
norvo::Result<void, CoreError> check_canonical(const Value& value, std::vector<std::string>& path) {
  switch (value.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::U64:
    case Value::Kind::I64:
    case Value::Kind::String:
      return {};
    case Value::Kind::F64:
      return norvo::fail(float_refusal(path));
    case Value::Kind::Array: {
      const Value::Array& elements = value.as_array();
      for (std::size_t i = 0; i < elements.size(); ++i) {
        const Value& element = elements[i];
        // Only floats and containers can fail: byte arrays cost one pass over their kinds.
        if (element.is_array() || element.is_object() || element.kind() == Value::Kind::F64) {
          PathGuard guard(path, std::to_string(i));
          NORVO_TRY(check_canonical(element, path));
        }
      }
      return {};
    }
    case Value::Kind::Object: {
      std::vector<std::string> keys;
      keys.reserve(value.as_object().size());
      for (const auto& [key, member] : value.as_object()) {
        keys.push_back(normalize_text(key));
        PathGuard guard(path, keys.back());
        NORVO_TRY(check_canonical(member, path));
      }
      std::sort(keys.begin(), keys.end());
      for (std::size_t i = 1; i < keys.size(); ++i) {
        if (keys[i - 1] == keys[i]) {
          return norvo::fail(CoreError::canonicalization("duplicate object key " +
                                                         norvo::text::debug_str(keys[i]) +
                                                         " after Unicode normalisation"));
        }
      }
      return {};
    }
  }
  return {};
}

}  // namespace

norvo::Result<std::string, CoreError> canonical_bytes_of_value(const Value& value) {
  // The same bytes as write_value(canonicalize(value)), without copying the tree.
  std::vector<std::string> path;
  NORVO_TRY(check_canonical(value, path));
  std::string out;
  write_tree<true>(value, out);  // check_canonical excluded duplicate keys
  return out;
}

}  // namespace norvocore
