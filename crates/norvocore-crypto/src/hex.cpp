/*
 * Converts between bytes and lower-case hex text: append_hex writes two digits per byte, and
 * read_hex_pairs parses digit pairs into a buffer the caller has sized, screening each pair for
 * UTF-8 well-formedness before the hex check so that non-ASCII input gets its own error.
 */
#include "internal/hex.hpp"

#include "norvo/text/debug_str.hpp"

namespace norvocore::internal {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether two bytes form well-formed UTF-8 on their own: two ASCII bytes, or one two-byte
// character.
bool pair_is_utf8(unsigned char a, unsigned char b) noexcept {
  if (a < 0x80) return b < 0x80;
  // A lead byte from 0xC2 to 0xDF followed by a continuation byte of the form 10xxxxxx: 0xC3 0xA9
  // passes, while 0xC3 0x41 fails.
  return a >= 0xC2 && a <= 0xDF && (b & 0xC0) == 0x80;
}

}  // namespace

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
}

norvo::Result<void, CoreError> read_hex_pairs(std::string_view text, std::span<std::uint8_t> out,
                                              std::string_view not_ascii,
                                              std::string_view invalid_prefix) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string_view pair = text.substr(2 * i, 2);
    if (!pair_is_utf8(static_cast<unsigned char>(pair[0]), static_cast<unsigned char>(pair[1]))) {
      return norvo::fail(CoreError::validation(std::string(not_ascii)));
    }
    const int hi = hex_value(pair[0]);
    const int lo = hex_value(pair[1]);
    if (hi < 0 || lo < 0) {
      return norvo::fail(
          CoreError::validation(std::string(invalid_prefix) + norvo::text::debug_str(pair)));
    }
    // Pair "3f" gives hi 3 and lo 15, stored as 0x3F.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace norvocore::internal
