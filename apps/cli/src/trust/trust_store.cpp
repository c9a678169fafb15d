/*
 * Keeps the operator's trusted ruleset-signing keys and checks signed rulesets against them. Keys
 * are held as hex text and parsed through parse_pubkey_hex both when added and each time a ruleset
 * is verified. load_or_empty and add only build or change the in-memory store, which the caller
 * writes back.
 */
#include "trust/trust_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/document.hpp"
#include "common/hex.hpp"
#include "norvo/text/case.hpp"
#include "norvo/text/debug_str.hpp"

namespace norvobackup::cli {

norvo::Result<norvocore::VerifyingKey, std::string> parse_pubkey_hex(std::string_view text) {
  // Both the hex decoding and the key construction can fail, and each keeps its own message.
  auto bytes = decode_public_hex32(text);
  if (!bytes) {
    return norvo::fail(
        fmt::format("expected a 64-character hex Ed25519 public key: {}", bytes.error()));
  }
  auto key = norvocore::VerifyingKey::from_bytes(*bytes);
  if (!key) return norvo::fail(key.error().message());
  return *key;
}

norvo::Result<TrustStore, std::string> TrustStore::load_or_empty(
    const std::filesystem::path& path) {
  struct stat metadata {};
  // Any failing stat, not only a missing file, yields an empty store, which verify_ruleset then
  // refuses.
  if (::stat(path.c_str(), &metadata) != 0) return TrustStore{};
  return read_json_file<TrustStore>(path);
}

norvo::Result<TrustStore, std::string> TrustStore::load_or_empty(DocumentPlace& place) {
  if (!place.exists()) return TrustStore{};
  return place.read_json<TrustStore>();
}

norvo::Result<void, std::string> TrustStore::add(std::string_view name,
                                                 std::string_view pubkey_text,
                                                 const norvocore::Timestamp& now) {
  // The text is normalized before both the check and the duplicate test, so a key pasted in upper
  // case with surrounding spaces is stored and compared as lower-case hex.
  std::string key = norvo::text::to_lower(norvo::text::trim_white_space(pubkey_text));
  NORVO_TRY(parse_pubkey_hex(key));
  const auto same_name = [&](const TrustedSigner& s) { return s.name == name; };
  // The name is checked before the key, so input that duplicates both reports the name.
  if (std::any_of(signers.begin(), signers.end(), same_name)) {
    return norvo::fail(fmt::format("a trusted signer named {} already exists in this trust store",
                                   norvo::text::debug_str(name)));
  }
  const auto same_key = [&](const TrustedSigner& s) { return s.pubkey_hex == key; };
  if (std::any_of(signers.begin(), signers.end(), same_key)) {
    return norvo::fail(std::string("this public key is already trusted, under a different name"));
  }
  // Nothing is written to disk here; the caller persists the store.
  signers.push_back(TrustedSigner{std::string(name), std::move(key), now});
  return {};
}

norvo::Result<norvocore::policy::PolicyRuleset, std::string> TrustStore::verify_ruleset(
    const norvocore::policy::SignedPolicyRuleset& envelope, const norvocore::Timestamp& now,
    std::span<const std::string> expected_associated_data) const {
  std::vector<norvocore::VerifyingKey> keys;
  keys.reserve(signers.size());
  // One unparsable stored key fails the whole verification, even if another key would verify the
  // envelope.
  for (const TrustedSigner& signer : signers) {
    NORVO_ASSIGN_OR_RETURN(auto key, parse_pubkey_hex(signer.pubkey_hex));
    keys.push_back(key);
  }
  if (keys.empty()) {
    return norvo::fail(std::string(
        "trust store has no trusted ruleset-signing keys — refusing every ruleset until one is "
        "established with `zirirariduvudu trust add`"));
  }
  // any_of stops at the first key that verifies the signature, time and context; the payload
  // itself is validated only afterwards.
  const bool verified = std::any_of(keys.begin(), keys.end(), [&](const auto& key) {
    return norvocore::policy::SignedPolicyRuleset::verify(envelope, key, now,
                                                          expected_associated_data)
        .has_value();
  });
  if (!verified) {
    return norvo::fail(std::string(
        "ruleset failed signature verification against every key in the trust store — refusing "
        "to evaluate an unverifiable ruleset (unsigned, tampered, expired, signed for a different "
        "product, or signed by a key nobody deliberately trusted)"));
  }
  // Only a payload that some trusted key signed reaches structural validation.
  auto ruleset = norvocore::policy::PolicyRuleset::verify(envelope.payload);
  if (!ruleset) {
    return norvo::fail(fmt::format(
        "ruleset is signed by a trusted key but fails its own structural validation: {}",
        ruleset.error().message()));
  }
  return std::move(*ruleset);
}

}  // namespace norvobackup::cli
