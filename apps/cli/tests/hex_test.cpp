/*
 * Tests the hex helpers: encoding bytes as lower-case text, both plain and wrapped as a secret,
 * and decoding text into exactly 32 bytes through a secret decoder and a public decoder. Both
 * decoders get the same inputs and must agree on the bytes and on the exact refusal message. The
 * length check comes before any look at content.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace norvobackup::cli {
namespace {

TEST(HexTest, EncodesLowerCaseTwoDigitsPerByte) {
  const std::array<std::uint8_t, 3> bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "00abff");
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_encode_secret(bytes).expose(), "00abff");
}

TEST(HexTest, DecodesEveryCaseBackToTheSameBytes) {
  std::array<std::uint8_t, 32> bytes{};
  // Multiplying by 37 and keeping the low byte gives 32 different values. For example, i = 7 gives
  // 264, which is stored as 8.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::string lower = hex_encode(bytes);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  // Only the even positions are upper-cased, so the first digit of each pair is a capital and the
  // second stays lower case.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = upper[i];
  for (const std::string& text : {lower, upper, mixed}) {
    auto decoded = decode_hex32(norvo::SecretString(text));
    ASSERT_TRUE(decoded) << text;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), decoded->expose().begin()));
    auto plain = decode_public_hex32(text);
    ASSERT_TRUE(plain) << text;
    EXPECT_EQ(*plain, bytes);
  }
}

TEST(HexTest, RefusalsInTheirOrder) {
  const std::string key(64, 'a');
  struct Case {
    std::string text;
    std::string message;
  };
  // A newline or a "0x" prefix is not stripped; it counts toward the length, giving 64 + 1 = 65
  // and 2 + 64 = 66.
  const Case cases[] = {
      {std::string(63, 'a'), "expected 64 hex characters (32 bytes), got 63"},
      {std::string(65, 'a'), "expected 64 hex characters (32 bytes), got 65"},
      {key + "\n", "expected 64 hex characters (32 bytes), got 65"},
      {"0x" + key, "expected 64 hex characters (32 bytes), got 66"},
      {"zz" + key.substr(2), "invalid hex byte: \"zz\""},
      {"+f" + key.substr(2), "invalid hex byte: \"+f\""},
      {"\"\\" + key.substr(2), "invalid hex byte: \"\\\"\\\\\""},
      {"\t0" + key.substr(2), "invalid hex byte: \"\\t0\""},
      // 62 digits and one two-byte character: 64 bytes. As its own pair it is no hex digit; split
      // across two pairs it is not ASCII.
      {"\xc3\xa9" + key.substr(2), "invalid hex byte: \"\xc3\xa9\""},
      {"a\xc3\xa9" + key.substr(3), "key is not ASCII"},
  };
  // Each text goes through both decoders, and the two messages must be identical.
  for (const Case& c : cases) {
    auto r = decode_hex32(norvo::SecretString(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message);
    auto plain = decode_public_hex32(c.text);
    ASSERT_FALSE(plain) << c.text;
    EXPECT_EQ(plain.error(), c.message);
  }
}

}  // namespace
}  // namespace norvobackup::cli
