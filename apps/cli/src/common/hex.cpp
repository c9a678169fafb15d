/*
 * Turns bytes into lower-case hex text and decodes exactly 64 hex digits into 32 bytes, either
 * into a wiping secret array or into a plain array. Both encoders use append_hex, so plain strings
 * and secret storage get the same digits. Both decoders use decode_hex32_into. It checks the
 * length before it reads any pair and writes each byte as soon as it is decoded, so a pair that
 * fails stops the decode with the earlier bytes already written into the caller's array.
 */
#include "common/hex.hpp"

#include "norvo/text/debug_str.hpp"
#include "norvo/text/utf8.hpp"

namespace norvobackup::cli {
namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr std::size_t kKeyBytes = 32;

// Takes either case and gives -1 for any other character; the caller refuses the whole pair on -1.
int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Out>
void append_hex(Out& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    // High half first: for the byte 0xA5 it writes 'a' and then '5'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
}

norvo::Result<void, std::string> decode_hex32_into(std::string_view text,
                                                   std::span<std::uint8_t, kKeyBytes> bytes) {
  // The size is counted in bytes of text, so a multi-byte UTF-8 character counts as more than one
  // character here.
  if (text.size() != 2 * kKeyBytes) {
    return norvo::fail("expected 64 hex characters (32 bytes), got " + std::to_string(text.size()));
  }
  for (std::size_t k = 0; k < kKeyBytes; ++k) {
    const std::string_view pair = text.substr(2 * k, 2);
    // A pair that cuts a multi-byte character in half is not valid UTF-8 on its own. It is
    // reported as "not ASCII" rather than quoted as a bad hex byte.
    if (!norvo::text::is_valid_utf8(pair)) return norvo::fail(std::string("key is not ASCII"));
    const int high = digit_value(pair[0]);
    const int low = digit_value(pair[1]);
    if (high < 0 || low < 0)
      return norvo::fail("invalid hex byte: " + norvo::text::debug_str(pair));
    // For example, "7f" gives 7 * 16 + 15 = 127.
    bytes[k] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return {};
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex(out, bytes);
  return out;
}

norvo::SecretString hex_encode_secret(std::span<const std::uint8_t> bytes) {
  norvo::SecretString::Storage chars;
  chars.reserve(bytes.size() * 2);
  append_hex(chars, bytes);
  return norvo::SecretString(std::string_view(chars.data(), chars.size()));
}

norvo::Result<norvo::SecretArray<32>, std::string> decode_hex32(const norvo::SecretString& text) {
  // Decoded straight into the wiping array: a failure part-way leaves nothing behind but it.
  norvo::SecretArray<32> out;
  NORVO_TRY(decode_hex32_into(text.expose(), out.expose_mut()));
  return out;
}

norvo::Result<std::array<std::uint8_t, 32>, std::string> decode_public_hex32(
    std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  NORVO_TRY(decode_hex32_into(text, out));
  return out;
}

}  // namespace norvobackup::cli
