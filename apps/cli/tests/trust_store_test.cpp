/*
 * Tests `TrustStore`: adding signer keys (normalisation and the order of checks), verifying signed
 * policy rulesets against the trusted keys, loading from disk, and the JSON documents against
 * reference vectors. The helpers build a fixed ruleset and sign it with a fresh key id at the
 * current time under the ruleset envelope context.
 */
#include "trust/trust_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/hex.hpp"
#include "keystore/sealed_key.hpp"
#include "norvo/json/vectors.hpp"
#include "norvo/testing/test_util.hpp"
#include "trust/signed_ruleset.hpp"

namespace norvobackup::cli {
namespace {

using norvocore::SigningKey;
using norvocore::Timestamp;
using norvocore::policy::PolicyRuleset;
using norvocore::policy::SignedPolicyRuleset;

// Verification returns this exact text whatever made the signature fail, so each fault case below
// compares against it.
constexpr std::string_view kNoKeyVerifies =
    "ruleset failed signature verification against every key in the trust store — refusing to "
    "evaluate an unverifiable ruleset (unsigned, tampered, expired, signed for a different "
    "product, or signed by a key nobody deliberately trusted)";
// A distinct message from `kNoKeyVerifies`, so an empty store can be told apart from a key
// mismatch.
constexpr std::string_view kEmptyStore =
    "trust store has no trusted ruleset-signing keys — refusing every ruleset until one is "
    "established with `zirirariduvudu trust add`";

// Registers the codec of each document type under its name, then runs every reference vector for
// those names.
TEST(DocumentVectors, TrustStoreAndSealedKeyFileMatchTheReference) {
  namespace jv = norvo::json_vectors;
  jv::Registry registry;
  registry.add("TrustStore", jv::codec_for<TrustStore>());
  registry.add("TrustedSigner", jv::codec_for<TrustedSigner>());
  registry.add("SealedSigningKeyFile", jv::codec_for<SealedSigningKeyFile>());
  jv::expect_all_pass(registry);
}

// Lower-case hex, the form `add` stores, as the trimming test shows.
std::string pubkey_of(const SigningKey& key) { return hex_encode(key.verifying_key().to_bytes()); }

// Each call gets a fresh ruleset id, so the equality check after verification compares one copy of
// the same `r`.
PolicyRuleset ruleset() {
  PolicyRuleset r;
  r.ruleset_id = norvocore::PolicyId::create();
  r.product_id = *norvocore::ProductId::from("norvobackup");
  r.version = 3;
  return r;
}

// The default argument is evaluated per call; the signing result is dereferenced on the assumption
// that signing succeeds.
SignedPolicyRuleset sign(const SigningKey& key, PolicyRuleset r = ruleset()) {
  return *SignedPolicyRuleset::sign(std::move(r), norvocore::KeyId::create(), key, Timestamp::now(),
                                    ruleset_envelope_context());
}

TEST(TrustStoreAddTest, StoresTheKeyTrimmedAndLowerCased) {
  const SigningKey key = SigningKey::generate();
  std::string upper = pubkey_of(key);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TrustStore store;
  const Timestamp t = Timestamp::now();
  // The name keeps its surrounding spaces, while the key is stripped of leading blanks, the
  // trailing multi-byte sequence and the newline, then lower-cased.
  ASSERT_TRUE(store.add(" Ops ", "\t " + upper + "\xE3\x80\x80\n", t));
  ASSERT_EQ(store.signers.size(), 1u);
  EXPECT_EQ(store.signers[0], (TrustedSigner{" Ops ", pubkey_of(key), t}));
}

// The key format is checked first, so a malformed key under the taken name "ops" reports the key
// error. Next comes the name, even when the key is new or is the stored key padded with a blank.
// Last comes the key, compared after trimming.
TEST(TrustStoreAddTest, ChecksKeyThenNameThenKeyUniqueness) {
  const SigningKey a = SigningKey::generate();
  const SigningKey b = SigningKey::generate();
  TrustStore store;
  ASSERT_TRUE(store.add("ops", pubkey_of(a), Timestamp::now()));
  struct Case {
    std::string name;
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ops", pubkey_of(b).substr(1),
       "expected a 64-character hex Ed25519 public key: expected 64 hex characters (32 bytes), "
       "got 63"},
      {"ops", "zz" + pubkey_of(b).substr(2),
       "expected a 64-character hex Ed25519 public key: invalid hex byte: \"zz\""},
      {"new", "\xC3\x89" + pubkey_of(b).substr(2),
       "expected a 64-character hex Ed25519 public key: invalid hex byte: \"\xC3\xA9\""},
      {"ops", pubkey_of(b), "a trusted signer named \"ops\" already exists in this trust store"},
      {"ops", " " + pubkey_of(a),
       "a trusted signer named \"ops\" already exists in this trust store"},
      {"other", " " + pubkey_of(a) + " ",
       "this public key is already trusted, under a different name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = store.add(c.name, c.key, Timestamp::now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // Labels differing in case or by a blank are different labels.
  EXPECT_TRUE(store.add("Ops", pubkey_of(b), Timestamp::now()));
  // `b` is a new key, and "Ops" differs from "ops" only in case, so the add succeeds.
  EXPECT_EQ(store.signers.size(), 2u);
}

TEST(TrustStoreAddTest, RefusesBytesThatAreNoCurvePoint) {
  TrustStore store;
  // y = 2 is not the y-coordinate of a point on the curve.
  auto r = store.add("x", "02" + std::string(62, '0'), Timestamp::now());
  ASSERT_FALSE(r);
  // Only the prefix is fixed by this code; the rest of the message comes from the key decoder.
  EXPECT_TRUE(r.error().starts_with("validation failed: invalid ed25519 public key: "))
      << r.error();
}

// The ruleset is signed by the second key, so verification must try past the first, and it returns
// the payload as signed.
TEST(TrustStoreVerifyTest, AcceptsARulesetSignedByAnyTrustedKey) {
  const SigningKey a = SigningKey::generate();
  const SigningKey b = SigningKey::generate();
  TrustStore store;
  ASSERT_TRUE(store.add("a", pubkey_of(a), Timestamp::now()));
  ASSERT_TRUE(store.add("b", pubkey_of(b), Timestamp::now()));
  const PolicyRuleset r = ruleset();
  auto got = store.verify_ruleset(sign(b, r), Timestamp::now(), ruleset_envelope_context());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, r);
}

// Four faults are covered: an unknown key, a payload changed after signing, an expiry five seconds
// past, and a signature made under another context.
TEST(TrustStoreVerifyTest, RefusesWithOneMessageWhateverTheSignatureFault) {
  const SigningKey trusted = SigningKey::generate();
  TrustStore store;
  ASSERT_TRUE(store.add("a", pubkey_of(trusted), Timestamp::now()));
  SignedPolicyRuleset untrusted = sign(SigningKey::generate());
  SignedPolicyRuleset altered = sign(trusted);
  altered.payload.version += 1;
  SignedPolicyRuleset expired = sign(trusted);
  expired.expires_at = Timestamp::now().saturating_add_seconds(-5);
  SignedPolicyRuleset other_context = *SignedPolicyRuleset::sign(
      ruleset(), norvocore::KeyId::create(), trusted, Timestamp::now(), sealed_key_context());
  for (const auto* envelope : {&untrusted, &altered, &expired, &other_context}) {
    auto got = store.verify_ruleset(*envelope, Timestamp::now(), ruleset_envelope_context());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kNoKeyVerifies);
  }
}

// Signers are pushed directly, bypassing `add`'s checks. One malformed stored key fails the whole
// verification even though "good" would verify.
TEST(TrustStoreVerifyTest, ParsesEveryStoredKeyBeforeTryingAny) {
  const SigningKey key = SigningKey::generate();
  TrustStore store;
  store.signers.push_back({"good", pubkey_of(key), Timestamp::now()});
  store.signers.push_back({"bad", "abc", Timestamp::now()});
  auto got = store.verify_ruleset(sign(key), Timestamp::now(), ruleset_envelope_context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "expected a 64-character hex Ed25519 public key: expected 64 hex characters (32 "
            "bytes), got 3");
  // Upper-case hex as stored is accepted.
  std::string upper = pubkey_of(key);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The second entry becomes the same key in upper case, and verification then passes.
  store.signers[1].pubkey_hex = upper;
  EXPECT_TRUE(store.verify_ruleset(sign(key), Timestamp::now(), ruleset_envelope_context()));
}

// The empty-store check comes before any signature work. Structural validation runs only after a
// trusted signature matches, which is why a zero TTL gets its own message.
TEST(TrustStoreVerifyTest, EmptyStoreAndMalformedPayloadAreRefused) {
  const SigningKey key = SigningKey::generate();
  TrustStore empty;
  auto got = empty.verify_ruleset(sign(key), Timestamp::now(), ruleset_envelope_context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kEmptyStore);

  TrustStore store;
  ASSERT_TRUE(store.add("a", pubkey_of(key), Timestamp::now()));
  PolicyRuleset zero_ttl = ruleset();
  zero_ttl.decision_ttl_seconds = 0;
  got = store.verify_ruleset(sign(key, zero_ttl), Timestamp::now(), ruleset_envelope_context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "ruleset is signed by a trusted key but fails its own structural validation: ruleset "
            "sets decision_ttl_seconds to 0, so every decision would expire the moment it was "
            "issued — omit the field to mean \"no expiry\"");
}

// A missing file yields an empty store without creating its parent directory; a directory path
// fails with a "reading <path>: " prefix.
TEST(TrustStoreLoadTest, MissingFileIsEmptyAndADirectoryIsAReadError) {
  norvo::testing::TempDir dir;
  auto missing = TrustStore::load_or_empty(dir / "nope" / "store.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->signers.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
  auto directory = TrustStore::load_or_empty(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().starts_with("reading " + dir.path().string() + ": "))
      << directory.error();
}

}  // namespace
}  // namespace norvobackup::cli
