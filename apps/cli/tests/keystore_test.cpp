/*
 * Tests the key store: Argon2id and HKDF-SHA-256 against fixed expected outputs and on refused
 * input, the wrap-key derivation, and the sealed signing-key file. The fixture generates one
 * signing key and seals it once with "correct horse", because every seal or unseal runs the
 * passphrase derivation. Unsealing derives a passphrase key from the passphrase and salt, turns it
 * into a wrap key, then opens the envelope under the fixed associated data. The tests change one
 * input at a time and expect either the single unlock-failed message or a specific text naming
 * what was malformed.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "keystore/kdf.hpp"
#include "keystore/sealed_key.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvocore/contracts/time.hpp"

namespace norvobackup::cli {
namespace {

// Converts hex text to bytes two digits at a time. A trailing odd digit is dropped, and an empty
// string gives no bytes, which the no-salt HKDF case relies on.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A fresh wall-clock time for each seal and unseal; the expiry case below shows that opening
// compares it with the envelope's expiry.
norvocore::Timestamp now() { return norvocore::Timestamp::now(); }

// RFC 9106 section 5.3: Argon2id, version 0x13.
TEST(KdfTest, Argon2idMatchesTheRfc9106TestVector) {
  const std::vector<std::uint8_t> password(32, 0x01);
  const std::vector<std::uint8_t> salt(16, 0x02);
  const std::vector<std::uint8_t> secret(8, 0x03);
  const std::vector<std::uint8_t> ad(12, 0x04);
  std::array<std::uint8_t, 32> tag{};
  // Parameters are in the same order as the production call below (memory in KiB, passes, lanes),
  // so this is 32 KiB, 3 passes and 4 lanes. The secret and the associated data are both supplied,
  // so the keyed form is exercised.
  ASSERT_TRUE(kdf::argon2id({32, 3, 4}, password, salt, secret, ad, tag));
  EXPECT_EQ(hex_encode(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(KdfTest, Argon2idRefusesASaltUnderEightBytesAndZeroesItsOutput) {
  std::array<std::uint8_t, 32> out;
  // The output is filled with 0xAA first, so the last check can tell that the refused call
  // overwrote it with zeros rather than leaving it untouched.
  out.fill(0xAA);
  // Seven bytes: one short of the eight-byte minimum named in the test.
  const std::vector<std::uint8_t> salt(7, 0x02);
  auto r = kdf::argon2id({kKdfMemoryKib, kKdfPasses, kKdfLanes}, norvo::byte_view("pw"), salt, {},
                         {}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "salt is too short");
  EXPECT_EQ(out, (std::array<std::uint8_t, 32>{}));
}

struct HkdfCase {
  std::string_view name;
  std::string_view ikm;
  std::string_view salt;
  std::string_view info;
  std::string_view okm;
  friend void PrintTo(const HkdfCase& c, std::ostream* os) { *os << c.name; }
};

class HkdfTest : public ::testing::TestWithParam<HkdfCase> {};

// RFC 5869 appendix A, the SHA-256 cases.
TEST_P(HkdfTest, MatchesTheRfc5869TestVector) {
  const HkdfCase& c = GetParam();
  // The output length is half the expected hex length; for example, 84 hex characters give a
  // 42-byte buffer.
  std::vector<std::uint8_t> okm(c.okm.size() / 2);
  // Arguments go salt, input key material, info, then output, which is not the order of HkdfCase's
  // fields.
  ASSERT_TRUE(kdf::hkdf_sha256(unhex(c.salt), unhex(c.ikm), unhex(c.info), okm));
  EXPECT_EQ(hex_encode(okm), c.okm);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc5869, HkdfTest,
    ::testing::Values(
        HkdfCase{
            "Basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
            "f0f1f2f3f4f5f6f7f8f9",
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        HkdfCase{"LongInputsAndOutput",
                 "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                 "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
                 "404142434445464748494a4b4c4d4e4f",
                 "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
                 "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
                 "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
                 "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
                 "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
                 "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
                 "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827"
                 "271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f"
                 "1d87"},
        HkdfCase{"NoSaltNoInfo", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
                 "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a9"
                 "6c8"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(KdfTest, HkdfGivesAtMost255BlocksAndZeroesAnOutputLongerThanThat) {
  // 255 blocks of 32 bytes is 8160 bytes, the longest output accepted; one byte more must be
  // refused.
  std::vector<std::uint8_t> okm(255 * 32, 0xAA);
  EXPECT_TRUE(kdf::hkdf_sha256({}, norvo::byte_view("ikm"), {}, okm));
  okm.assign(255 * 32 + 1, 0xAA);
  EXPECT_FALSE(kdf::hkdf_sha256({}, norvo::byte_view("ikm"), {}, okm));
  // On refusal the whole buffer, all 8161 bytes, is zeroed, not just the part past the limit.
  EXPECT_EQ(okm, std::vector<std::uint8_t>(okm.size(), 0));
}

TEST(KdfTest, WrapKeyIsHkdfWithoutSaltOverTheFixedInfo) {
  // Computed independently: HMAC-SHA-256 with a zero salt, then one expand block over
  // "norvobackup/ruleset-signing-key-wrap/v1".
  Key32 passphrase_key;
  // The passphrase key is the bytes 0 through 31, so the expected value can be recomputed by other
  // means.
  for (std::size_t i = 0; i < 32; ++i)
    passphrase_key.expose_mut()[i] = static_cast<std::uint8_t>(i);
  auto wrap = derive_wrap_key(passphrase_key);
  ASSERT_TRUE(wrap);
  EXPECT_EQ(hex_encode(wrap->expose()),
            "2002acfeba1b93dbf8f55f22b7c00e9f3b710489fb2760afeff0219c9f4fc3bf");
}

class SealedKeyTest : public ::testing::Test {
 protected:
  // Built once for the whole suite because sealing runs the slow passphrase derivation. The key
  // and the file are held as raw pointers and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    key_ = new norvocore::SigningKey(norvocore::SigningKey::generate());
    auto sealed = SealedSigningKeyFile::seal(*key_, norvo::byte_view("correct horse"), now());
    ASSERT_TRUE(sealed) << sealed.error();
    file_ = new SealedSigningKeyFile(std::move(*sealed));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete file_;
  }
  // Reduces an unseal result to one string, "unsealed" on success or the error text otherwise, so
  // each case needs a single EXPECT_EQ.
  static std::string unseal_error(const SealedSigningKeyFile& f, std::string_view pass) {
    auto r = f.unseal(norvo::byte_view(pass), now());
    return r ? std::string("unsealed") : r.error();
  }
  static inline norvocore::SigningKey* key_ = nullptr;
  static inline SealedSigningKeyFile* file_ = nullptr;
};

TEST_F(SealedKeyTest, SealsTheSeedAsTheFileDescribes) {
  // 32 hex characters is a 16-byte salt.
  EXPECT_EQ(file_->kdf_salt_hex.size(), 32u);
  EXPECT_EQ(file_->pubkey_hex, hex_encode(key_->verifying_key().to_bytes()));
  EXPECT_EQ(file_->sealed_key.associated_data, sealed_key_context());
  EXPECT_EQ(file_->sealed_key.associated_data,
            (std::vector<std::string>{"product:norvobackup", "purpose:ruleset-signing-key"}));
  // The seed is 32 bytes long (a 31-byte plaintext is refused below), so the envelope adds 16
  // bytes to it; the nonce is 24 bytes.
  EXPECT_EQ(file_->sealed_key.ciphertext.size(), 48u);
  EXPECT_EQ(file_->sealed_key.nonce.size(), 24u);
  EXPECT_FALSE(file_->sealed_key.expires_at.has_value());
}

TEST_F(SealedKeyTest, UnsealsAfterAJsonRoundTripAndTheKeySigns) {
  // The file goes out to pretty JSON and back; unsealing the parsed copy shows that every field
  // unsealing needs survives the text form.
  auto text = norvo::json::to_string_pretty(*file_);
  auto back = norvo::json::from_str<SealedSigningKeyFile>(text);
  ASSERT_TRUE(back);
  auto key = back->unseal(norvo::byte_view("correct horse"), now());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(hex_encode(key->verifying_key().to_bytes()), file_->pubkey_hex);
  const auto sig = key->sign(norvo::byte_view("message"));
  // A signature from the unsealed key verifies under the original verifying key, so the same seed
  // came back out.
  EXPECT_TRUE(key_->verifying_key().verify_bytes(norvo::byte_view("message"), sig));
}

TEST_F(SealedKeyTest, SealingTwiceGivesDifferentFilesWithOnePublicKey) {
  auto again = SealedSigningKeyFile::seal(*key_, norvo::byte_view("correct horse"), now());
  ASSERT_TRUE(again);
  // Each seal draws a new salt, new ids and a new nonce, so the ciphertext differs as well. The
  // public key depends only on the key, so it stays the same.
  EXPECT_NE(again->kdf_salt_hex, file_->kdf_salt_hex);
  EXPECT_NE(again->sealed_key.envelope_id, file_->sealed_key.envelope_id);
  EXPECT_NE(again->sealed_key.key_id, file_->sealed_key.key_id);
  EXPECT_NE(again->sealed_key.nonce, file_->sealed_key.nonce);
  EXPECT_NE(again->sealed_key.ciphertext, file_->sealed_key.ciphertext);
  EXPECT_EQ(again->pubkey_hex, file_->pubkey_hex);
}

TEST_F(SealedKeyTest, EmptyPassphraseSealsAndUnseals) {
  // An empty passphrase is accepted; the derivation still runs over the fresh salt.
  auto sealed = SealedSigningKeyFile::seal(*key_, {}, now());
  ASSERT_TRUE(sealed);
  auto key = sealed->unseal({}, now());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->verifying_key(), key_->verifying_key());
}

TEST_F(SealedKeyTest, PassphraseIsUsedExactlyAsGiven) {
  // The passphrase is neither trimmed nor case-folded: a trailing newline, a trailing blank or one
  // capital letter each fail with the plain unlock message.
  EXPECT_EQ(unseal_error(*file_, "correct horse\n"), kUnlockFailed);
  EXPECT_EQ(unseal_error(*file_, "correct horse "), kUnlockFailed);
  EXPECT_EQ(unseal_error(*file_, "Correct horse"), kUnlockFailed);
}

TEST_F(SealedKeyTest, SaltTextIsCheckedInOrder) {
  struct Case {
    std::string salt;
    std::string want;
  };
  // Odd length is caught in hex parsing. The empty and seven-byte salts parse, but the derivation
  // refuses them. A bad pair is quoted. The three-byte sequence plus a digit is reported as not
  // ASCII, while a two-byte sequence that fills one pair is quoted as that pair. The last two
  // salts are well formed (16 and 8 bytes) but wrong, so they fail just as a wrong passphrase
  // does.
  const std::vector<Case> cases = {
      {std::string(31, 'a'), "invalid hex length: 31"},
      {"", "passphrase key derivation failed: salt is too short"},
      {"0102030405060a", "passphrase key derivation failed: salt is too short"},
      {"zz" + file_->kdf_salt_hex.substr(2), "invalid hex byte: \"zz\""},
      {"+f" + file_->kdf_salt_hex.substr(2), "invalid hex byte: \"+f\""},
      {"\xE2\x82\xAC"
       "0",
       "salt is not ASCII"},
      {"\xC3\xA9" + file_->kdf_salt_hex.substr(2), "invalid hex byte: \"\xC3\xA9\""},
      {"00112233445566778899aabbccddeeff", std::string(kUnlockFailed)},
      {"0011223344556677", std::string(kUnlockFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.salt);
    // Each case edits its own copy, so the shared file stays intact for other tests.
    SealedSigningKeyFile f = *file_;
    f.kdf_salt_hex = c.salt;
    EXPECT_EQ(unseal_error(f, "correct horse"), c.want);
  }
}

TEST_F(SealedKeyTest, UpperCaseSaltAndAnyPubkeyTextStillUnseal) {
  SealedSigningKeyFile f = *file_;
  for (char& c : f.kdf_salt_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Unsealing is unaffected by the case of the salt digits and by what pubkey_hex holds; the key
  // comes from the envelope alone.
  f.pubkey_hex = "not hex at all";
  auto key = f.unseal(norvo::byte_view("correct horse"), now());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->verifying_key(), key_->verifying_key());
}

TEST_F(SealedKeyTest, AnyChangeToTheEnvelopeGivesTheUnlockMessage) {
  std::vector<std::pair<std::string, SealedSigningKeyFile>> variants;
  // Copies the shared file, applies one change to its envelope, and stores it under a name used in
  // the trace.
  auto with = [&](std::string name, auto change) {
    SealedSigningKeyFile f = *file_;
    change(f.sealed_key);
    variants.emplace_back(std::move(name), std::move(f));
  };
  with("key_id", [](auto& e) { e.key_id = norvocore::KeyId::create(); });
  with("envelope_id", [](auto& e) { e.envelope_id = norvocore::EnvelopeId::create(); });
  // Changes to metadata alone (timestamps, ids, associated data, format version) fail with the
  // same message as damaged ciphertext, so the message never says which part differs.
  with("created_at", [](auto& e) { e.created_at = e.created_at.saturating_add_seconds(1); });
  with("associated_data missing", [](auto& e) { e.associated_data.clear(); });
  with("associated_data swapped",
       [](auto& e) { std::swap(e.associated_data[0], e.associated_data[1]); });
  with("format_version", [](auto& e) { e.format_version = 2; });
  with("nonce first byte", [](auto& e) { e.nonce[0] ^= 1; });
  with("nonce short", [](auto& e) { e.nonce.pop_back(); });
  with("ciphertext first byte", [](auto& e) { e.ciphertext[0] ^= 1; });
  with("ciphertext last byte", [](auto& e) { e.ciphertext.back() ^= 0x80; });
  // An expiry ten seconds in the past also yields only the unlock message.
  with("expired",
       [](auto& e) { e.expires_at = norvocore::Timestamp::now().saturating_add_seconds(-10); });
  for (const auto& [name, f] : variants) {
    SCOPED_TRACE(name);
    EXPECT_EQ(unseal_error(f, "correct horse"), kUnlockFailed);
  }
}

TEST_F(SealedKeyTest, EveryFlippedCiphertextOrNonceByteFailsToOpen) {
  // The same open that unsealing does, with the wrap key derived once (one Argon2id run).
  auto salt = unhex(file_->kdf_salt_hex);
  // The wrap key is derived once here, because each unseal would rerun Argon2id, which is too slow
  // to do once per byte.
  auto pk = derive_passphrase_key(norvo::byte_view("correct horse"), salt);
  ASSERT_TRUE(pk);
  auto wrap = derive_wrap_key(*pk);
  ASSERT_TRUE(wrap);
  const auto context = sealed_key_context();
  // As a control, the unmodified envelope must open, so every failure below is due to the flipped
  // bit alone.
  ASSERT_TRUE(
      norvocore::EncryptedEnvelope::open(file_->sealed_key, wrap->expose(), now(), context));
  // The ciphertext and the nonce are byte vectors of two types (the ciphertext wipes itself).
  const auto flip_each_bit = [&](auto member) {
    for (std::size_t i = 0; i < (file_->sealed_key.*member).size(); ++i) {
      norvocore::EncryptedEnvelope e = file_->sealed_key;
      (e.*member)[i] ^= 0x01;
      EXPECT_FALSE(norvocore::EncryptedEnvelope::open(e, wrap->expose(), now(), context)) << i;
    }
  };
  flip_each_bit(&norvocore::EncryptedEnvelope::ciphertext);
  flip_each_bit(&norvocore::EncryptedEnvelope::nonce);
}

TEST_F(SealedKeyTest, PlaintextOfAnotherLengthIsCorruptKeyMaterial) {
  auto salt = unhex(file_->kdf_salt_hex);
  auto pk = derive_passphrase_key(norvo::byte_view("correct horse"), salt);
  ASSERT_TRUE(pk);
  auto wrap = derive_wrap_key(*pk);
  ASSERT_TRUE(wrap);
  const std::vector<std::uint8_t> short_seed(31, 7);
  // A 31-byte plaintext is sealed with the right wrap key and context, so opening succeeds and
  // only the seed-length check afterwards can fail.
  auto envelope =
      norvocore::EncryptedEnvelope::seal(short_seed, wrap->expose(), norvocore::KeyId::create(),
                                         now(), std::nullopt, sealed_key_context());
  ASSERT_TRUE(envelope);
  SealedSigningKeyFile f = *file_;
  f.sealed_key = *envelope;
  // This message differs from kUnlockFailed: the envelope did open, and the fault is in what it
  // held.
  EXPECT_EQ(unseal_error(f, "correct horse"), "corrupt signing key material");
}

}  // namespace
}  // namespace norvobackup::cli
