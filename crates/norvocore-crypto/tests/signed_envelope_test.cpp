/*
 * Tests SignedEnvelope over a small Note payload. sign stamps a fresh envelope id and signs the
 * canonical JSON of the header and payload, without the signature. verify checks the version, then
 * the labels, then the signature, then the expiry, so the tests show which error wins when several
 * apply. Because the canonical bytes are rebuilt from the record, envelopes read from any JSON
 * layout still verify. Unknown members are ignored, and strings are normalized to composed form.
 * The tests also cover canonical_bytes and sign_canonical on plain records, and the reading errors
 * of the object and array forms.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvocore/crypto/envelope.hpp"

namespace norvocore {
namespace {

// A small payload record with an optional member the writer leaves out.
struct Note {
  std::string title;
  std::uint64_t count = 0;
  std::optional<std::string> comment;

  // json_name and json_fields describe Note to norvo::json. The optional field is left out when
  // unset, as the canonical payload below shows.
  static constexpr std::string_view json_name = "Note";
  static constexpr auto json_fields() {
    return std::tuple{norvo::json::field("title", &Note::title),
                      norvo::json::field("count", &Note::count),
                      norvo::json::optional_field("comment", &Note::comment)};
  }
};

using SignedNote = SignedEnvelope<Note>;
using Labels = std::vector<std::string>;

Timestamp at(std::string_view text) { return Timestamp::from_str(text).value(); }

class SignedEnvelopeTest : public ::testing::Test {
 protected:
  // One key per test serves both signing and verification.
  const SigningKey key_ = SigningKey::generate();
  const Timestamp now_ = at("2025-03-01T08:15:00Z");
  const Labels labels_{"product:norvobackup", "purpose:policy-ruleset"};

  // Each call gets a new KeyId, along with the fresh envelope id that sign draws.
  SignedNote sign(Note note = {"rules", 3, std::nullopt}) {
    auto env = SignedNote::sign(std::move(note), KeyId::create(), key_, now_, labels_);
    EXPECT_TRUE(env) << env.error();
    return env.value_or(SignedNote{});
  }
  norvo::Result<void, CoreError> verify(const SignedNote& env,
                                        std::optional<Timestamp> now = std::nullopt) {
    // Verifies with the fixture key and labels, at now_ unless a time is given.
    return SignedNote::verify(env, key_.verifying_key(), now.value_or(now_), labels_);
  }
};

TEST_F(SignedEnvelopeTest, SignsFreshlyAndVerifies) {
  const SignedNote a = sign();
  const SignedNote b = sign();
  EXPECT_NE(a.envelope_id, b.envelope_id);
  // The signatures differ even though Ed25519 is deterministic, because the fresh envelope id is
  // part of the signed bytes.
  EXPECT_NE(a.signature, b.signature);
  EXPECT_FALSE(a.expires_at);
  EXPECT_FALSE(a.previous_hash);
  EXPECT_TRUE(verify(a));
  // Without an expiry, any later time verifies.
  EXPECT_TRUE(verify(b, at("2099-01-01T00:00:00Z")));
  EXPECT_EQ(SignedNote::verify(a, SigningKey::generate().verifying_key(), now_, labels_).error(),
            CoreError::signature_verification());
}

TEST_F(SignedEnvelopeTest, SignsTheCanonicalViewWithoutSignature) {
  SignedNote env = sign({"r\u00e9gles", 3, std::nullopt});
  auto bytes = env.signable_bytes();
  ASSERT_TRUE(bytes);
  // The keys are sorted and signature is absent. The unset header fields expires_at and
  // previous_hash appear as null, while the payload's unset comment is left out.
  EXPECT_EQ(*bytes,
            "{\"associated_data\":[\"product:norvobackup\",\"purpose:policy-ruleset\"],"
            "\"created_at\":\"2025-03-01T08:15:00Z\",\"envelope_id\":\"" +
                env.envelope_id.to_string() +
                "\",\"expires_at\":null,\"format_version\":1,\"key_id\":\"" +
                env.key_id.to_string() +
                "\",\"payload\":{\"count\":3,\"title\":\"r\u00e9gles\"},"
                "\"previous_hash\":null}");
}

TEST_F(SignedEnvelopeTest, VerifiesFromAnyJsonLayout) {
  const SignedNote env = sign();
  std::string pretty = norvo::json::to_string_pretty(env);
  // Re-indent and add unknown members at the top level and inside the payload.
  std::string edited = "{\"unknown\": [1, {\"x\": null}],\n" + pretty.substr(1);
  const auto payload = edited.find("\"payload\": {");
  ASSERT_NE(payload, std::string::npos);
  // 12 is the length of "\"payload\": {", so the extra member goes right after the payload's
  // opening brace.
  edited.insert(payload + 12, "\"extra\": true, ");
  for (const std::string& text : {pretty, norvo::json::to_string(env), edited}) {
    SCOPED_TRACE(text);
    auto back = norvo::json::from_str<SignedNote>(text);
    ASSERT_TRUE(back) << back.error().message();
    // Verification rebuilds the canonical bytes from the record, so whitespace, member order and
    // unknown members do not matter.
    EXPECT_TRUE(verify(*back));
  }
}

TEST_F(SignedEnvelopeTest, AnyChangeBreaksTheSignature) {
  const SignedNote original = sign();
  const std::vector<std::pair<std::string, std::function<void(SignedNote&)>>> changes = {
      {"created_at", [](auto& e) { e.created_at = e.created_at.saturating_add_seconds(1); }},
      {"key_id", [](auto& e) { e.key_id = KeyId::create(); }},
      {"envelope_id", [](auto& e) { e.envelope_id = EnvelopeId::create(); }},
      {"payload", [](auto& e) { e.payload.count = 4; }},
      {"payload optional", [](auto& e) { e.payload.comment = ""; }},
      {"previous_hash added", [](auto& e) { e.previous_hash = ContentHash(); }},
      {"expires_at added",
       [](auto& e) { e.expires_at = Timestamp::from_str("2099-01-01T00:00:00Z").value(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    SignedNote env = original;
    change(env);
    EXPECT_EQ(verify(env).error(), CoreError::signature_verification());
  }
  SignedNote fewer = original;
  fewer.associated_data.pop_back();
  // Expecting the shortened labels gets past the label check, so only the signature fails.
  EXPECT_EQ(SignedNote::verify(fewer, key_.verifying_key(), now_, fewer.associated_data).error(),
            CoreError::signature_verification());
}

TEST_F(SignedEnvelopeTest, ChecksInOrderVersionLabelsSignatureThenExpiry) {
  const Timestamp expiry = at("2025-03-02T00:00:00Z");
  const Timestamp later = expiry.saturating_add_seconds(1);
  SignedNote env = sign();
  // Setting the expiry alone would break the signature, so the envelope is re-signed over the new
  // signable bytes.
  env.expires_at = expiry;
  // Re-sign with the expiry so that only the expiry can fail.
  auto bytes = env.signable_bytes();
  ASSERT_TRUE(bytes);
  env.signature = key_.sign(norvo::byte_view(*bytes));
  // now equal to the expiry passes; only a later time is expired.
  EXPECT_TRUE(verify(env, expiry));
  EXPECT_EQ(verify(env, later).error().message(), "envelope expired at 2025-03-02T00:00:00Z");

  SignedNote bad_sig = env;
  bad_sig.payload.count = 99;
  // A bad signature together with a past expiry reports the signature error, so the signature is
  // checked before the expiry. The encrypted envelope checks them the other way round.
  EXPECT_EQ(verify(bad_sig, later).error(), CoreError::signature_verification());

  const Labels swapped{labels_[1], labels_[0]};
  // Swapped labels beat the bad signature, so the labels are compared first, in order.
  EXPECT_EQ(SignedNote::verify(bad_sig, key_.verifying_key(), later, swapped).error().message(),
            "validation failed: envelope associated data does not match the expected context");

  bad_sig.format_version = 2;
  // A wrong version beats everything else.
  EXPECT_EQ(SignedNote::verify(bad_sig, key_.verifying_key(), later, swapped).error().message(),
            "unsupported contract version: 2 (supported 1..=1)");
}

TEST_F(SignedEnvelopeTest, WithoutLabelsVerifiesOnlyAgainstNone) {
  // Signs with an empty label list.
  auto env = SignedNote::sign(Note{"x", 1, std::nullopt}, KeyId::create(), key_, now_, {});
  ASSERT_TRUE(env);
  const std::string text = norvo::json::to_string(*env);
  // Empty labels and the unset previous_hash and expires_at are all left out of the written text.
  EXPECT_EQ(text.find("associated_data"), std::string::npos);
  EXPECT_EQ(text.find("previous_hash"), std::string::npos);
  EXPECT_EQ(text.find("expires_at"), std::string::npos);
  auto back = norvo::json::from_str<SignedNote>(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(SignedNote::verify(*back, key_.verifying_key(), now_, {}));
  // An envelope signed without labels does not verify against a non-empty expected list.
  EXPECT_FALSE(SignedNote::verify(*back, key_.verifying_key(), now_, labels_));
}

TEST(SignCanonicalTest, VerifiesAgainstTheRecordReadBackInAnyOrder) {
  const SigningKey key = SigningKey::generate();
  // The title is spelled decomposed (n plus a combining tilde).
  const Note note{"n\u0303ame", 7, "c"};
  auto sig = sign_canonical(key, note);
  ASSERT_TRUE(sig);
  auto back = norvo::json::from_str<Note>(
      "{ \"comment\": \"c\",\n  \"count\": 7, \"title\": \"n\u0303ame\", \"x\": 1 }");
  ASSERT_TRUE(back) << back.error().message();
  auto bytes = canonical_bytes(*back);
  ASSERT_TRUE(bytes);
  // The canonical bytes sort the members, drop x and compose the title, so they equal what
  // sign_canonical signed.
  EXPECT_EQ(*bytes, "{\"comment\":\"c\",\"count\":7,\"title\":\"\u00f1ame\"}");
  EXPECT_TRUE(key.verifying_key().verify_bytes(norvo::byte_view(*bytes), *sig));
}

TEST(SignedEnvelopeJsonTest, ReportsMissingSignatureAndShortArrays) {
  auto missing = norvo::json::from_str<SignedNote>(
      R"({"format_version":1,"envelope_id":"3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d",)"
      R"("key_id":"3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d","created_at":"2025-03-01T08:15:00Z",)"
      R"("payload":{"title":"t","count":1}})");
  ASSERT_FALSE(missing);
  // This error text carries no position, unlike the messages compared in envelope_test.
  EXPECT_EQ(missing.error().text, "missing field `signature`");

  // The first eight positional elements. Elements 4 (null), 5 ([]) and 7 (null) are optional, and
  // the rest are required.
  const std::string e[] = {"1",
                           R"("3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d")",
                           R"("3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d")",
                           R"("2025-03-01T08:15:00Z")",
                           "null",
                           "[]",
                           R"({"title":"t","count":1})",
                           "null"};
  // The reported length is the index of the first missing required element. With n = 4 to 6 it is
  // 6, because elements 4 and 5 are optional. With n = 7 or 8 it is 8, because element 7 is
  // optional.
  const std::size_t want_index[] = {0, 1, 2, 3, 6, 6, 6, 8, 8};
  for (std::size_t n = 0; n <= 8; ++n) {
    SCOPED_TRACE(n);
    std::string doc = "[";
    for (std::size_t i = 0; i < n; ++i) doc += (i ? "," : "") + e[i];
    doc += "]";
    auto env = norvo::json::from_str<SignedNote>(doc);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().text, "invalid length " + std::to_string(want_index[n]) +
                                    ", expected struct SignedEnvelope with 9 elements");
  }
}

}  // namespace
}  // namespace norvocore
