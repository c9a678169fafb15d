/*
 * Tests content hashing. It checks known BLAKE3 and SHA-256 digests and checks that ContentHasher
 * fed in pieces gives the one-shot hash. It also covers the "algorithm:hex" text form (parsing,
 * lowercase printing and the exact refusal for each kind of bad input) and shows that ct_eq
 * compares the algorithm as well as the digest.
 */
#include "norvocore/crypto/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_test_util.hpp"

namespace norvocore {
namespace {

using testing::bytes_of;

TEST(ContentHashTest, ComputesKnownDigests) {
  // Digests print as the algorithm name, a colon and 64 lowercase hex characters.
  EXPECT_EQ(blake3_hash(bytes_of("")).to_string(),
            "blake3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hash(bytes_of("abc")).to_string(),
            "blake3:6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(sha256(bytes_of("abc")).to_string(),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ContentHasherTest, PiecesHashAsTheWhole) {
  std::vector<std::uint8_t> data(5000);
  // Index-derived bytes, so pieces taken at different offsets differ.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::span<const std::uint8_t> all(data);
  for (const auto algorithm : {HashAlgorithm::Blake3, HashAlgorithm::Sha256}) {
    const ContentHash want = algorithm == HashAlgorithm::Blake3 ? blake3_hash(all) : sha256(all);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{64}, std::size_t{1023}, data.size()}) {
      SCOPED_TRACE(piece);
      ContentHasher hasher(algorithm);
      for (std::size_t at = 0; at < data.size(); at += piece) {
        hasher.update(all.subspan(at, std::min(piece, data.size() - at)));
      }
      EXPECT_EQ(hasher.finish(), want);
    }
    ContentHasher empty(algorithm);
    // A hasher finished without any update must equal the hash of empty input.
    EXPECT_EQ(empty.finish(), algorithm == HashAlgorithm::Blake3 ? blake3_hash({}) : sha256({}));
  }
}

TEST(ContentHashTest, ParsesAndPrintsLowerCase) {
  // Uppercase hex digits are accepted and printed lowercase, while the algorithm name itself must
  // be lowercase (see "BLAKE3" below).
  const std::string upper = "sha256:" + std::string(64, 'F');
  auto h = ContentHash::from_str(upper);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->algorithm(), HashAlgorithm::Sha256);
  EXPECT_EQ(h->to_string(), "sha256:" + std::string(64, 'f'));
  const ContentHash b = blake3_hash(bytes_of("x"));
  EXPECT_EQ(ContentHash::from_str(b.to_string()), b);
}

TEST(ContentHashTest, RefusesBadText) {
  const std::string digits(64, '0');
  struct Case {
    std::string input;
    CoreError want;
  };
  // Checks run in order: the colon form, the algorithm name (case-sensitive, and the empty name
  // too), a digest length of exactly 64, then two characters at a time for hex and ASCII.
  const Case cases[] = {
      {"blake3", CoreError::validation("content hash must be 'algorithm:hex', got \"blake3\"")},
      {"BLAKE3:" + digits, CoreError::unknown_algorithm("BLAKE3")},
      {":" + digits, CoreError::unknown_algorithm("")},
      {"md5:" + digits, CoreError::unknown_algorithm("md5")},
      {"blake3:" + digits.substr(1),
       CoreError::validation("content hash digest must be 64 hex characters, got 63")},
      {"blake3:" + digits + "0",
       CoreError::validation("content hash digest must be 64 hex characters, got 65")},
      {"blake3:00:" + digits.substr(3),
       CoreError::validation("invalid hex in content hash: \":" + std::string("0\""))},
      {"blake3:0g" + digits.substr(2),
       CoreError::validation("invalid hex in content hash: \"0g\"")},
      {"blake3:-f" + digits.substr(2),
       CoreError::validation("invalid hex in content hash: \"-f\"")},
      {"blake3:+f" + digits.substr(2),
       CoreError::validation("invalid hex in content hash: \"+f\"")},
      {"blake3:0\xc3\xa9" + digits.substr(3),
       CoreError::validation("content hash digest is not ASCII")},
      {"blake3:\xc3\xa9" + digits.substr(2),
       CoreError::validation("invalid hex in content hash: \"\xc3\xa9\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto h = ContentHash::from_str(c.input);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), c.want);
  }
  // from_json_text reports the same fault as text with a "validation failed: " prefix.
  EXPECT_EQ(ContentHash::from_json_text("blake3:" + digits.substr(1)).error(),
            "validation failed: content hash digest must be 64 hex characters, got 63");
}

TEST(ContentHashTest, DifferentAlgorithmsAreUnequal) {
  const ContentHash b = blake3_hash(bytes_of("x"));
  // The same 32 digest bytes under another algorithm make a different ContentHash.
  const ContentHash s(HashAlgorithm::Sha256, b.digest());
  EXPECT_FALSE(b.ct_eq(s));
  EXPECT_TRUE(b.ct_eq(ContentHash(HashAlgorithm::Blake3, b.digest())));
  auto other = b.digest();
  // One bit in the last byte is enough to make ct_eq fail.
  other[31] ^= 1;
  EXPECT_FALSE(b.ct_eq(ContentHash(HashAlgorithm::Blake3, other)));
}

}  // namespace
}  // namespace norvocore
