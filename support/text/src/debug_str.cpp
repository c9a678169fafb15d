#include "norvo/text/debug_str.hpp"

#include <algorithm>

#include "norvo/text/utf8.hpp"
#include "unicode_tables.hpp"

namespace norvo::text {
namespace internal {
namespace {

bool in_ranges(std::span<const CodeRange> ranges, char32_t c) noexcept {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

}  // namespace

bool is_printable(char32_t c) noexcept { return !in_ranges(kNotPrintableRanges, c); }
bool is_grapheme_extend(char32_t c) noexcept { return in_ranges(kGraphemeExtendRanges, c); }

}  // namespace internal

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string_view short_escape(char32_t c) noexcept {
  switch (c) {
    case U'\0':
      return "\\0";
    case U'\t':
      return "\\t";
    case U'\r':
      return "\\r";
    case U'\n':
      return "\\n";
    case U'"':
      return "\\\"";
    case U'\\':
      return "\\\\";
    default:
      return {};
  }
}

void append_unicode_escape(std::string& out, char32_t c) {
  out += "\\u{";
  bool started = false;
  // Code points need at most 21 bits, so six hex digits starting at bit 20 suffice; leading zero
  // digits are skipped but the last digit is always written. Example: 0x1F gives "1f", 0 would
  // give "0".
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned nibble = (c >> shift) & 0xF;
    if (nibble != 0 || started || shift == 0) {
      out += kHex[nibble];
      started = true;
    }
  }
  out += '}';
}

void append_debug_str(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII other than the quote and the backslash is copied in runs.
    std::size_t run = i;
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      // A run stops at controls, DEL and anything above ASCII, and at the two characters that need
      // a backslash.
      if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i >= text.size()) break;

    const Utf8Char ch = decode_utf8(text, i);
    if (!ch.code_point) {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      // Only one byte is escaped even when the maximal subpart is longer, so "\xE2\x82" becomes
      // \xe2 and then \x82 on the next step.
      ++i;
      continue;
    }
    const char32_t c = *ch.code_point;
    const std::size_t len = ch.length;
    if (const std::string_view escape = short_escape(c); !escape.empty()) {
      out += escape;
    } else if (internal::is_grapheme_extend(c) || !internal::is_printable(c)) {
      append_unicode_escape(out, c);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string debug_str(std::string_view text) {
  std::string out;
  // Two extra bytes for the quotes; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  append_debug_str(out, text);
  return out;
}

}  // namespace norvo::text
