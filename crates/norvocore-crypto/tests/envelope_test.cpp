/*
 * Tests EncryptedEnvelope end to end: sealing and opening (from a copy or in place, on one thread
 * or several) and its JSON reading and writing. The EnvelopeTest fixture seals with one fixed key,
 * key id, creation time and label set. Its open helper runs open and open_in_place side by side
 * and fails when they disagree, so every opening check covers both paths. The tests pin the order
 * of checks on opening: version, labels, expiry, then decryption. They also show that every header
 * field is bound through the canonical associated data, and they fix the exact texts of reading
 * errors, including those of the positional array form.
 */
#include "norvocore/crypto/envelope.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "crypto_test_util.hpp"
#include "norvo/json/json.hpp"
#include "norvo/json/vectors.hpp"
#include "norvocore/crypto/aead.hpp"

namespace norvocore {
namespace {

using namespace std::string_view_literals;
using testing::bytes_of;
using testing::unhex;
using Labels = std::vector<std::string>;

// The text must parse; each test passes fixed timestamps.
Timestamp at(std::string_view text) { return Timestamp::from_str(text).value(); }

// Every byte is the same value. test_key(8) gives the different key that the wrong-key case needs.
std::array<std::uint8_t, 32> test_key(std::uint8_t fill = 7) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return k;
}

// Copies the exposed plaintext into a string so that it compares directly with text literals.
std::string plaintext_of(const norvo::SecretBytes& b) {
  return {b.expose().begin(), b.expose().end()};
}

// The XChaCha20-Poly1305 test vector of the IETF draft (appendix A.3.1), through the library
// call the envelope uses.
TEST(XChaCha20Poly1305Test, MatchesDraftVector) {
  // sodium_init returns 0, or 1 when libsodium is already initialized, and -1 on failure, so only
  // a negative result stops the test.
  ASSERT_GE(sodium_init(), 0);
  const auto plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto want = unhex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4ed"
      "a7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b238"
      "3565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  // Combined mode writes the ciphertext followed by the 16-byte Poly1305 tag, so the buffer needs
  // plaintext.size() + 16 bytes.
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  unsigned long long len = 0;
  // The nullptr is libsodium's nsec argument, which this construction does not use.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(),
                                                       plaintext.size(), aad.data(), aad.size(),
                                                       nullptr, nonce.data(), key.data()),
            0);
  // want holds the ciphertext and then the tag, laid out as the combined output is.
  EXPECT_EQ(out, want);
}

// Every envelope sealed here shares key_, key_id_, created_ and labels_. Only the plaintext, the
// expiry and sometimes the labels vary.
class EnvelopeTest : public ::testing::Test {
 protected:
  const std::array<std::uint8_t, 32> key_ = test_key();
  const KeyId key_id_ = KeyId::create();
  const Timestamp created_ = at("2025-03-01T08:15:00Z");
  const Labels labels_{"product:norvobackup", "purpose:test"};

  // The default labels equal labels_. On failure, the EXPECT records the error and a default
  // envelope is returned, so the test goes on and fails at its own checks.
  EncryptedEnvelope seal(std::string_view text, std::optional<Timestamp> expires = std::nullopt,
                         Labels labels = {"product:norvobackup", "purpose:test"}) {
    auto env = EncryptedEnvelope::seal(bytes_of(text), key_, key_id_, created_, expires,
                                       std::move(labels));
    EXPECT_TRUE(env) << env.error();
    return env.value_or(EncryptedEnvelope{});
  }
  // Opens a copy and in place; both must agree, in the plaintext or in the refusal.
  norvo::Result<norvo::SecretBytes, CoreError> open(const EncryptedEnvelope& env,
                                                    const Labels& labels,
                                                    std::optional<Timestamp> now = std::nullopt) {
    // Without an explicit now, the check time is the creation time, so an expiry set later than
    // created_ has not passed.
    auto copied = EncryptedEnvelope::open(env, key_, now.value_or(created_), labels);
    auto in_place = EncryptedEnvelope::open_in_place(env, key_, now.value_or(created_), labels);
    // Compares the outcome first, then either the plaintexts or the errors, so a difference in
    // just one path shows up.
    EXPECT_EQ(copied.has_value(), in_place.has_value());
    if (copied && in_place) {
      EXPECT_EQ(*copied, *in_place);
    } else if (!copied && !in_place) {
      EXPECT_EQ(copied.error(), in_place.error());
    }
    // Only the copied result is returned; agreement with the in-place result has already been
    // checked.
    return copied;
  }
};

TEST_F(EnvelopeTest, SealsAndOpensInPlaceWithoutASecondBuffer) {
  // The empty string is included, so the case where the buffer holds nothing but the tag is also
  // covered.
  for (const std::string_view text : {""sv, "secret"sv, "a longer plaintext of some size"sv}) {
    SCOPED_TRACE(text);
    norvo::SecretBytes plaintext;
    // Reserving room for the tag lets sealing append it without reallocating. This is what allows
    // the pointer check below.
    plaintext.storage().reserve(text.size() + EncryptedEnvelope::kTagBytes);
    const auto bytes = bytes_of(text);
    plaintext.storage().assign(bytes.begin(), bytes.end());
    // Records the heap block so the test can show that sealing and opening keep working in it.
    const std::uint8_t* block = plaintext.expose().data();
    auto env = EncryptedEnvelope::seal_in_place(std::move(plaintext), key_, key_id_, created_,
                                                std::nullopt, labels_);
    ASSERT_TRUE(env) << env.error();
    // Equal addresses mean the ciphertext was written over the plaintext in the same allocation.
    EXPECT_EQ(env->ciphertext.data(), block);
    EXPECT_EQ(env->ciphertext.size(), text.size() + 16u);
    EXPECT_EQ(env->associated_data, labels_);
    // Opening a copy first leaves *env intact, so it can still be moved into open_in_place
    // afterwards.
    auto copied = EncryptedEnvelope::open(*env, key_, created_, labels_);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(plaintext_of(*copied), text);
    auto opened = EncryptedEnvelope::open_in_place(std::move(*env), key_, created_, labels_);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(plaintext_of(*opened), text);
    // Decryption in place gives back the very same block, so the whole round trip uses one buffer.
    EXPECT_EQ(opened->expose().data(), block);
  }
  // Without room for the tag the buffer grows; the result is the same.
  auto env = EncryptedEnvelope::seal_in_place(norvo::SecretBytes(bytes_of("no room")), key_,
                                              key_id_, created_, std::nullopt, labels_);
  // This plaintext is built without spare capacity, so the tag forces growth. Only the round trip
  // is checked, not the address.
  ASSERT_TRUE(env);
  EXPECT_EQ(plaintext_of(open(*env, labels_).value()), "no room");
}

TEST_F(EnvelopeTest, SealsFreshlyAndOpens) {
  const EncryptedEnvelope a = seal("secret");
  const EncryptedEnvelope b = seal("secret");
  // Each seal draws a new envelope id and nonce, so two seals of the same text under the same key
  // never compare equal.
  EXPECT_NE(a.envelope_id, b.envelope_id);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  // XChaCha20 takes a 24-byte nonce. The ciphertext is the plaintext length plus the 16-byte tag:
  // here 6 + 16 = 22.
  EXPECT_EQ(a.nonce.size(), 24u);
  EXPECT_EQ(a.ciphertext.size(), 6u + 16u);
  EXPECT_EQ(a.format_version, 1);
  EXPECT_EQ(a.key_id, key_id_);
  EXPECT_EQ(a.associated_data, labels_);
  for (const auto* env : {&a, &b}) {
    auto pt = open(*env, labels_);
    ASSERT_TRUE(pt) << pt.error();
    EXPECT_EQ(plaintext_of(*pt), "secret");
  }
}

TEST_F(EnvelopeTest, EmptyPlaintextHasOnlyTheTag) {
  const EncryptedEnvelope env = seal("");
  // The ciphertext of an empty plaintext is 0 + 16 bytes, just the tag.
  EXPECT_EQ(env.ciphertext.size(), 16u);
  auto pt = open(env, labels_);
  ASSERT_TRUE(pt);
  EXPECT_TRUE(pt->empty());
}

TEST_F(EnvelopeTest, AssociatedDataIsCanonicalHeader) {
  // The second label is given decomposed (e plus a combining accent) to show what the canonical
  // text does with it.
  EncryptedEnvelope env = seal("x", at("2026-01-01T00:00:00Z"), {"b", "e\u0301"});
  auto aad = envelope_aad(EnvelopeHeader{1, env.envelope_id, env.algorithm, env.key_id,
                                         env.created_at, env.expires_at, env.associated_data});
  ASSERT_TRUE(aad);
  // Keys appear in sorted order with no whitespace. The decomposed label comes out in its composed
  // form, so the header text is normalized before it becomes associated data.
  EXPECT_EQ(*aad,
            "{\"algorithm\":\"xchacha20-poly1305\",\"associated_data\":[\"b\",\"\u00e9\"],"
            "\"created_at\":\"2025-03-01T08:15:00Z\",\"envelope_id\":\"" +
                env.envelope_id.to_string() +
                "\",\"expires_at\":\"2026-01-01T00:00:00Z\",\"format_version\":1,"
                "\"key_id\":\"" +
                env.key_id.to_string() + "\"}");
  // With no expiry and no labels, the header still names both members, as null and as []. This
  // differs from the JSON form, which leaves them out (see WritesAndReadsBothForms).
  env.expires_at.reset();
  aad = envelope_aad(EnvelopeHeader{
      1, env.envelope_id, env.algorithm, env.key_id, env.created_at, env.expires_at, {}});
  ASSERT_TRUE(aad);
  EXPECT_NE(aad->find("\"associated_data\":[],"), std::string::npos);
  EXPECT_NE(aad->find("\"expires_at\":null,"), std::string::npos);
}

TEST_F(EnvelopeTest, RefusesLabelsThatDifferInAnyByte) {
  const EncryptedEnvelope env = seal("x", std::nullopt, {"product:norvobackup", "caf\u00e9"});
  // The cases vary the order, the count, case, a trailing space, and an empty list.
  const Labels wrong[] = {
      {"caf\u00e9", "product:norvobackup"},
      {"product:norvobackup"},
      {"product:norvobackup", "caf\u00e9", "extra"},
      {"Product:norvobackup", "caf\u00e9"},
      {"product:norvobackup ", "caf\u00e9"},
      {"product:norvobackup", "cafe\u0301"},  // same associated data, different bytes
      {},
  };
  // Each case fails with the validation message, not a decryption error, so labels are compared
  // byte for byte before the cipher is tried.
  for (const auto& labels : wrong) {
    auto pt = open(env, labels);
    ASSERT_FALSE(pt);
    EXPECT_EQ(pt.error().message(),
              "validation failed: envelope associated data does not match the expected context");
  }
}

TEST_F(EnvelopeTest, ChecksInOrderVersionLabelsExpiryThenCipher) {
  const Timestamp expiry = at("2025-03-02T00:00:00Z");
  const Timestamp later = expiry.saturating_add_seconds(1);
  const Labels wrong{"other"};

  // v2 is wrong in everything: version, labels, expiry (checked at later) and ciphertext. Only the
  // version error is reported, so the version is checked first.
  EncryptedEnvelope v2 = seal("x", expiry);
  v2.format_version = 2;
  v2.ciphertext[0] ^= 1;
  EXPECT_EQ(open(v2, wrong, later).error().message(),
            "unsupported contract version: 2 (supported 1..=1)");

  EncryptedEnvelope expired = seal("x", expiry);
  // Wrong labels together with a past expiry give a Validation error, so the labels are checked
  // before the expiry message can appear.
  EXPECT_EQ(open(expired, wrong, later).error().kind(), CoreError::Kind::Validation);
  // With the right labels, a flipped ciphertext and a 23-byte nonce would each fail decryption.
  // Because the expiry message wins, expiry comes before the cipher and the nonce length.
  expired.ciphertext[0] ^= 1;
  expired.nonce.pop_back();
  EXPECT_EQ(open(expired, labels_, later).error().message(),
            "envelope expired at 2025-03-02T00:00:00Z");

  const EncryptedEnvelope fresh = seal("x", expiry);
  // now equal to the expiry still opens. An envelope counts as expired only once now is past
  // expires_at.
  EXPECT_TRUE(open(fresh, labels_, expiry));
  EXPECT_TRUE(open(fresh, labels_, at("2020-01-01T00:00:00Z")));  // created in the future
}

// Every header field is part of the associated data, so changing any one gives the same decryption
// error as changing the ciphertext. A wrong nonce length or a ciphertext shorter than the tag is
// also reported as a decryption error, not as a separate validation error.
TEST_F(EnvelopeTest, AnyTamperingFailsToDecrypt) {
  const EncryptedEnvelope original = seal("payload", at("2030-01-01T00:00:00Z"));
  const std::vector<std::pair<std::string, std::function<void(EncryptedEnvelope&)>>> changes = {
      {"envelope_id", [](auto& e) { e.envelope_id = EnvelopeId::create(); }},
      {"key_id", [](auto& e) { e.key_id = KeyId::create(); }},
      {"created_at", [](auto& e) { e.created_at = e.created_at.saturating_add_seconds(1); }},
      {"expires_at", [](auto& e) { e.expires_at = e.expires_at->saturating_add_seconds(-1); }},
      {"expires_at removed", [](auto& e) { e.expires_at.reset(); }},
      {"nonce byte", [](auto& e) { e.nonce[23] ^= 1; }},
      {"nonce 23 bytes", [](auto& e) { e.nonce.pop_back(); }},
      {"nonce 25 bytes", [](auto& e) { e.nonce.push_back(0); }},
      {"ciphertext bit", [](auto& e) { e.ciphertext[0] ^= 0x80; }},
      {"tag bit", [](auto& e) { e.ciphertext.back() ^= 1; }},
      {"shorter than tag", [](auto& e) { e.ciphertext.resize(15); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    EncryptedEnvelope env = original;
    change(env);
    EXPECT_EQ(open(env, labels_).error(), CoreError::decryption());
  }
  // A label changed together with the expected labels.
  EncryptedEnvelope relabelled = original;
  // Passing the changed labels as the expected ones gets past the label comparison. The header no
  // longer matches what was sealed, so decryption fails.
  relabelled.associated_data[1] = "purpose:other";
  EXPECT_EQ(open(relabelled, relabelled.associated_data).error(), CoreError::decryption());
  // The wrong key.
  EXPECT_EQ(EncryptedEnvelope::open(original, test_key(8), created_, labels_).error(),
            CoreError::decryption());
  // An expiry added after sealing that lies after now.
  EncryptedEnvelope no_expiry = seal("payload");
  // The added expiry is in the future, so the expiry check passes. The envelope was sealed without
  // it, so the authentication fails.
  no_expiry.expires_at = at("2030-01-01T00:00:00Z");
  EXPECT_EQ(open(no_expiry, labels_).error(), CoreError::decryption());
}

// A payload large enough to be sealed and opened on several threads makes the same envelope as on
// one, opens on any number of threads, apart and in place, and refuses tampering the same way.
TEST_F(EnvelopeTest, LargePayloadIsTheSameEnvelopeOnAnyNumberOfThreads) {
  // Five bytes over kAeadParallelMinBytes is enough for the test's comment to call the payload
  // large enough for several threads.
  std::vector<std::uint8_t> plaintext(kAeadParallelMinBytes + 5);
  for (std::size_t i = 0; i < plaintext.size(); ++i) {
    // Each byte comes from its index, and the i / 4096 term shifts the pattern every 4096 bytes.
    // For example, i = 4096 gives (28672 + 1) mod 256 = 1, where i = 0 gave 0.
    plaintext[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  }
  // Passing fixed fresh bytes makes sealing deterministic, so envelopes sealed with different
  // thread counts can be compared for equality.
  std::array<std::uint8_t, EncryptedEnvelope::kFreshBytes> fresh{};
  fresh.fill(0x5a);
  const auto sealed_on = [&](std::size_t threads) {
    return EncryptedEnvelope::seal(plaintext, key_, key_id_, created_, std::nullopt, labels_, fresh,
                                   threads)
        .value();
  };
  const EncryptedEnvelope one = sealed_on(1);
  // Eight threads must give exactly the envelope that one thread gives, including the ciphertext
  // and tag.
  EXPECT_EQ(sealed_on(8), one);
  auto in_place = EncryptedEnvelope::seal_in_place(norvo::SecretBytes(plaintext), key_, key_id_,
                                                   created_, std::nullopt, labels_, fresh, 8);
  ASSERT_TRUE(in_place) << in_place.error();
  EXPECT_EQ(*in_place, one);

  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    const auto opened = EncryptedEnvelope::open(one, key_, created_, labels_, threads);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(std::ranges::equal(opened->expose(), plaintext));
    const auto opened_in_place =
        EncryptedEnvelope::open_in_place(one, key_, created_, labels_, threads);
    ASSERT_TRUE(opened_in_place) << opened_in_place.error();
    EXPECT_TRUE(std::ranges::equal(opened_in_place->expose(), plaintext));

    EncryptedEnvelope flipped = one;
    // A flip in the middle of the payload must fail on 8 threads as well as on 1. Changing only
    // key_id tests that the header stays bound when the work is split.
    flipped.ciphertext[flipped.ciphertext.size() / 2] ^= 4;
    EncryptedEnvelope rekeyed = one;
    rekeyed.key_id = KeyId::create();
    for (const EncryptedEnvelope* tampered : {&flipped, &rekeyed}) {
      EXPECT_EQ(EncryptedEnvelope::open(*tampered, key_, created_, labels_, threads).error(),
                CoreError::decryption());
      EXPECT_EQ(
          EncryptedEnvelope::open_in_place(*tampered, key_, created_, labels_, threads).error(),
          CoreError::decryption());
    }
  }
}

TEST_F(EnvelopeTest, WritesAndReadsBothForms) {
  for (const auto& expires :
       {std::optional<Timestamp>{}, std::optional(at("2030-01-01T00:00:00Z"))}) {
    const EncryptedEnvelope env = seal("round trip", expires);
    for (const std::string& text :
         {norvo::json::to_string(env), norvo::json::to_string_pretty(env)}) {
      SCOPED_TRACE(text);
      // expires_at appears in the text only when it is set.
      EXPECT_EQ(text.find("expires_at") != std::string::npos, expires.has_value());
      auto back = norvo::json::from_str<EncryptedEnvelope>(text);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, env);
      auto pt = open(*back, labels_);
      ASSERT_TRUE(pt);
      EXPECT_EQ(plaintext_of(*pt), "round trip");
    }
  }
}

TEST_F(EnvelopeTest, WithoutLabelsLeavesOutAssociatedData) {
  const EncryptedEnvelope env = seal("x", std::nullopt, {});
  const std::string text = norvo::json::to_string(env);
  // An empty label list is left out of the JSON entirely and reads back as empty.
  EXPECT_EQ(text.find("associated_data"), std::string::npos);
  auto back = norvo::json::from_str<EncryptedEnvelope>(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->associated_data.empty());
  // An envelope without labels opens only against an empty expected list. A list holding one empty
  // string does not match.
  EXPECT_TRUE(open(*back, {}));
  EXPECT_FALSE(open(*back, {""}));
}

TEST(EncryptedEnvelopeJsonTest, ReportsReadingFaults) {
  // A complete header up to created_at. The cases append nonce and ciphertext members to it, or
  // drop one of them.
  const std::string head =
      R"({"format_version":1,"envelope_id":"3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d",)"
      R"("algorithm":"xchacha20-poly1305","key_id":"3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d",)"
      R"("created_at":"2025-03-01T08:15:00Z",)";
  struct Case {
    std::string input;
    // An empty want marks input that must read without error.
    std::string_view want;  // empty: reads
  };
  const Case cases[] = {
      {head + R"("nonce":[1],"ciphertext":[]})", ""},
      // A missing member is reported after the closing brace.
      {head + R"("nonce":[1]})", "missing field `ciphertext` at line 1 column 202"},
      {head + R"("ciphertext":[]})", "missing field `nonce` at line 1 column 206"},
      {std::string(R"({"algorithm":"XChaCha20-Poly1305"})"),
       "unknown variant `XChaCha20-Poly1305`, expected `xchacha20-poly1305` at line 1 column 33"},
      {std::string(R"({"format_version":65536})"),
       "invalid value: integer `65536`, expected u16 at line 1 column 23"},
      {std::string(R"({"format_version":1.5})"),
       "invalid type: floating point `1.5`, expected u16 at line 1 column 21"},
      {std::string(R"({"associated_data":null})"),
       "invalid type: null, expected a sequence at line 1 column 23"},
      {std::string("[]"),
       "invalid length 0, expected struct EncryptedEnvelope with 9 elements at line 1 column 2"},
      {std::string("\"x\""),
       "invalid type: string \"x\", expected struct EncryptedEnvelope at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto env = norvo::json::from_str<EncryptedEnvelope>(c.input);
    if (c.want.empty()) {
      ASSERT_TRUE(env) << env.error().message();
      EXPECT_FALSE(env->expires_at);
    } else {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().message(), c.want);
    }
  }
}

TEST(EncryptedEnvelopeJsonTest, ArrayFormReportsTheMissingRequiredMember) {
  // The first eight positional elements in order. Elements 5 (null) and 6 ([]) are optional, and
  // the rest are required.
  const std::string e[] = {"1",
                           R"("3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d")",
                           R"("xchacha20-poly1305")",
                           R"("3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d")",
                           R"("2025-03-01T08:15:00Z")",
                           "null",
                           "[]",
                           "[0]"};
  // The reported length is the index of the first missing required element, with optional ones
  // skipped. With n = 5, elements 5 and 6 are optional, so the report says 7. With n = 8, it says
  // 8.
  const std::size_t want_index[] = {0, 1, 2, 3, 4, 7, 7, 7, 8};
  for (std::size_t n = 0; n <= 8; ++n) {
    SCOPED_TRACE(n);
    std::string doc = "[";
    for (std::size_t i = 0; i < n; ++i) doc += (i ? "," : "") + e[i];
    doc += "]";
    auto env = norvo::json::from_str<EncryptedEnvelope>(doc);
    ASSERT_FALSE(env);
    // text holds the message without the line and column suffix that message() adds.
    EXPECT_EQ(env.error().text, "invalid length " + std::to_string(want_index[n]) +
                                    ", expected struct EncryptedEnvelope with 9 elements");
  }
}

TEST(EnvelopeVectors, MatchReference) {
  // Registers the two codecs by type name, and expect_all_pass checks them against the reference
  // vectors.
  norvo::json_vectors::Registry reg;
  reg.add("EncryptedEnvelope", norvo::json_vectors::codec_for<EncryptedEnvelope>());
  reg.add("AeadAlgorithm", norvo::json_vectors::codec_for<AeadAlgorithm>());
  norvo::json_vectors::expect_all_pass(reg);
}

}  // namespace
}  // namespace norvocore
