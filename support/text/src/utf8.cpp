/*
 * Decodes and encodes UTF-8 by the well-formed byte ranges of the Unicode standard. decode_utf8
 * alone judges each sequence; is_valid_utf8 and lossy_utf8 walk a text with it, and append_utf8
 * encodes a scalar value back.
 */
#include "norvo/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace norvo::text {

Utf8Char decode_utf8(std::string_view s, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  // lo and hi bound the next continuation byte; only the second byte gets narrower bounds, chosen
  // by the lead byte below.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong two-byte forms; lead bytes above
  // F4 would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {std::nullopt, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A truncated sequence reports the k bytes seen so far as its maximal subpart: "\xE2\x82"
    // gives length 2.
    if (pos + k >= s.size()) return {std::nullopt, k};
    const std::uint8_t b = byte(pos + k);
    // The refused byte is not counted, so the next decode starts at it. Example: "\xF0\x9F\x41"
    // fails at k = 2 with length 2, and 'A' is decoded next.
    if (b < lo || b > hi) return {std::nullopt, k};
    // From the third byte on every continuation byte lies in 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, need + 1};
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t pos = 0; pos < s.size();) {
    // ASCII runs are the common case: skip them eight bytes at a time, without decoding.
    if (s.size() - pos >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + pos, 8);
      // Masking the high bit of all eight bytes gives zero only when every one is ASCII; memcpy
      // avoids an unaligned read.
      if ((w & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8(s, pos);
    if (!c.code_point) return false;
    pos += c.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Utf8Char c = decode_utf8(s, pos);
    if (c.code_point) {
      out.append(s.substr(pos, c.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += c.length;
  }
  return out;
}

// Takes cp as a scalar value, as the header requires, and picks the length by the bits it needs:
// up to 7, 11, 16 or 21.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace norvo::text
