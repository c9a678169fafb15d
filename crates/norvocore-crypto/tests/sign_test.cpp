/*
 * Tests Ed25519 signing and verification. Keys are derived from 32-byte seeds and checked against
 * the RFC 8032 vectors. Verification must fail for any change to the message, the signature or the
 * key, and for an S that is not reduced. Public keys that do not decompress are refused, while a
 * small-order key is accepted. The signature's hex text form is also checked, both parsing and
 * refusals.
 */
#include "norvocore/crypto/sign.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "crypto_test_util.hpp"

namespace norvocore {
namespace {

using testing::bytes_of;
using testing::unhex;

// Decodes hex into a 32-byte array, zero-filled past the decoded bytes.
std::array<std::uint8_t, 32> key32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  const auto v = unhex(hex);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// All members are hex text. An empty message stands for the empty message of the first vector.
struct Rfc8032Case {
  std::string_view name, seed, public_key, message, signature;
};

// RFC 8032 section 7.1, pure Ed25519.
constexpr Rfc8032Case kRfc8032[] = {
    {"Test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46"
     "bd25bf5f0595bbe24655141438e7a100b"},
    {"Test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8"
     "c387b2eaeb4302aeeb00d291612bb0c00"},
    {"Test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "65"
     "94a7c15e9716ed28dc027beceea1ec40a"},
    {"TestShaAbc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd"
     "454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "03"
     "03dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519Test, MatchesRfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.name);
    // The seed alone fixes the key. The derived public key must equal the vector's, and signing is
    // deterministic, so the signature must match byte for byte.
    const auto seed = key32(c.seed);
    const SigningKey key = SigningKey::from_bytes(seed);
    EXPECT_EQ(key.verifying_key().to_bytes(), key32(c.public_key));
    const auto message = unhex(c.message);
    const Signature sig = key.sign(message);
    EXPECT_EQ(sig.to_hex(), c.signature);
    auto vk = VerifyingKey::from_bytes(key32(c.public_key));
    ASSERT_TRUE(vk);
    // Verification goes through a key parsed from bytes, not the one derived from the seed.
    EXPECT_TRUE(vk->verify_bytes(message, sig));
  }
}

TEST(Ed25519Test, AnyChangeFailsVerification) {
  const SigningKey key = SigningKey::generate();
  const auto message = bytes_of("manifest bytes");
  const Signature sig = key.sign(message);
  const VerifyingKey vk = key.verifying_key();
  ASSERT_TRUE(vk.verify_bytes(message, sig));

  auto changed_message = message;
  changed_message[0] ^= 1;
  // A changed message yields the signature_verification error specifically.
  EXPECT_EQ(vk.verify_bytes(changed_message, sig).error(), CoreError::signature_verification());
  // The 64 signature bytes are R then S: 0 and 31 fall in R, 32 and 63 in S.
  for (std::size_t at : {0u, 31u, 32u, 63u}) {
    SCOPED_TRACE(at);
    auto bytes = sig.bytes();
    bytes[at] ^= 0x01;
    EXPECT_FALSE(vk.verify_bytes(message, Signature(bytes)));
  }
  // A valid signature does not verify under another key.
  EXPECT_FALSE(SigningKey::generate().verifying_key().verify_bytes(message, sig));
}

TEST(Ed25519Test, RefusesUnreducedScalar) {
  // S + l encodes the same point equation but is not below the group order.
  const SigningKey key = SigningKey::from_bytes(key32(kRfc8032[0].seed));
  const auto message = bytes_of("m");
  auto bytes = key.sign(message).bytes();
  constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                       0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                       0,    0,    0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // Adds kOrder to the S half (bytes 32 to 63), little-endian with carry. The final carry is
  // dropped.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = bytes[32 + i] + kOrder[i] + carry;
    bytes[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The result is refused, so verification requires S to be fully reduced.
  EXPECT_EQ(key.verifying_key().verify_bytes(message, Signature(bytes)).error(),
            CoreError::signature_verification());
}

TEST(Ed25519Test, AcceptsSmallOrderKey) {
  // The identity point as public key: [S]B - [k]A = [S]B, so R = B with S = 1 verifies for any
  // message. The non-strict verification accepts it.
  auto vk = VerifyingKey::from_bytes(
      key32("0100000000000000000000000000000000000000000000000000000000000000"));
  ASSERT_TRUE(vk);
  auto sig = Signature::from_hex(
      "5866666666666666666666666666666666666666666666666666666666666666"
      "0100000000000000000000000000000000000000000000000000000000000000");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(vk->verify_bytes(bytes_of("anything"), *sig));
}

TEST(Ed25519Test, RefusesPublicKeyOffTheCurve) {
  for (std::string_view hex :
       {"0200000000000000000000000000000000000000000000000000000000000000",
        "0700000000000000000000000000000000000000000000000000000000000080"}) {
    SCOPED_TRACE(hex);
    auto vk = VerifyingKey::from_bytes(key32(hex));
    // Both keys fail to decompress with the same error text, wrapped as a validation error.
    ASSERT_FALSE(vk);
    EXPECT_EQ(vk.error().message(),
              "validation failed: invalid ed25519 public key: signature error: Cannot decompress "
              "Edwards point");
  }
  // y read modulo p: 2^255 - 1 stands for y = 18, which is on the curve.
  EXPECT_TRUE(VerifyingKey::from_bytes(
      key32("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
}

TEST(Ed25519Test, SameSeedSignsTheSame) {
  const SigningKey a = SigningKey::generate();
  // Rebuilding from the exposed seed gives the same keys, so the same message signs identically.
  const SigningKey b = SigningKey::from_bytes(a.seed().expose());
  EXPECT_EQ(a.sign(bytes_of("x")), b.sign(bytes_of("x")));
  EXPECT_EQ(a.verifying_key(), b.verifying_key());
}

TEST(SignatureTest, ParsesHexInEitherCase) {
  const std::string upper(128, 'A');
  // Uppercase hex is accepted and printed lowercase.
  auto sig = Signature::from_hex(upper);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->to_hex(), std::string(128, 'a'));
  std::string json;
  // append_json_text appends the bare hex with no quotes, as the comparison shows.
  sig->append_json_text(json);
  EXPECT_EQ(json, std::string(128, 'a'));
}

TEST(SignatureTest, RefusesBadText) {
  struct Case {
    std::string input;
    std::string_view want;
  };
  const Case cases[] = {
      {std::string(127, '0'), "ed25519 signature must be 128 hex characters, got 127"},
      {std::string(129, '0'), "ed25519 signature must be 128 hex characters, got 129"},
      {"zz" + std::string(126, '0'), "invalid hex in signature: \"zz\""},
      {"00-1" + std::string(124, '0'), "invalid hex in signature: \"-1\""},
      {"+1" + std::string(126, '0'), "invalid hex in signature: \"+1\""},
      // A two-byte character at an odd position splits across two pairs.
      {"0\xc3\xa9" + std::string(125, '0'), "signature is not ASCII"},
      // At an even position it is a pair of its own.
      {"\xc3\xa9" + std::string(126, '0'), "invalid hex in signature: \"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto sig = Signature::from_hex(c.input);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error(), CoreError::validation(std::string(c.want)));
    // from_json_text gives the same text with a "validation failed: " prefix.
    EXPECT_EQ(Signature::from_json_text(c.input).error(),
              "validation failed: " + std::string(c.want));
  }
}

}  // namespace
}  // namespace norvocore
