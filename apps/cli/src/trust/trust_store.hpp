// The trust store: the operator's list of ruleset-signing public keys, each with a label and the
// time it was added. A signed policy ruleset is evaluated only when one of these keys verifies
// its signature. The store is a JSON document of its own, unrelated to the state file; a store
// file that does not exist is an empty store, which refuses every ruleset.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/json/codec.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/sign.hpp"
#include "norvocore/policy/ruleset.hpp"
#include "norvocore/policy/signed.hpp"

namespace norvobackup::cli {

// One trusted ruleset-signing key. `pubkey_hex` is kept as text: a hand-edited value is read
// without complaint and only refused when the store verifies a ruleset.
struct TrustedSigner {
  std::string name;
  std::string pubkey_hex;
  norvocore::Timestamp added_at;

  static constexpr std::string_view json_name = "TrustedSigner";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("name", &TrustedSigner::name),
        norvo::json::field("pubkey_hex", &TrustedSigner::pubkey_hex),
        norvo::json::field("added_at", &TrustedSigner::added_at),
    };
  }
  friend bool operator==(const TrustedSigner&, const TrustedSigner&) = default;
};

class DocumentPlace;

struct TrustStore {
  // In the order the signers were added.
  std::vector<TrustedSigner> signers;

  // The name this document goes by in parse failures.
  static constexpr std::string_view document_type_name = "zirirariduvudu::trust_store::TrustStore";

  // The store at `path`; an empty store when the path's metadata cannot be read (no such file,
  // a dangling link). A path that exists but cannot be read or parsed fails with the document
  // reader's message.
  static norvo::Result<TrustStore, std::string> load_or_empty(const std::filesystem::path& path);
  // The same, read through the place it is to be written back to.
  static norvo::Result<TrustStore, std::string> load_or_empty(DocumentPlace& place);

  // Adds a signer in memory: the key text is trimmed of Unicode white space and lower-cased,
  // checked as a public key, then the label and the key are checked for uniqueness (every label
  // before any key).
  norvo::Result<void, std::string> add(std::string_view name, std::string_view pubkey_text,
                                       const norvocore::Timestamp& now);

  // The payload of `envelope` once some trusted key verifies it (every stored key is parsed
  // first; an empty store refuses) and the ruleset passes its own structural validation.
  norvo::Result<norvocore::policy::PolicyRuleset, std::string> verify_ruleset(
      const norvocore::policy::SignedPolicyRuleset& envelope, const norvocore::Timestamp& now,
      std::span<const std::string> expected_associated_data) const;

  static constexpr std::string_view json_name = "TrustStore";
  static constexpr auto json_fields() {
    return std::tuple{norvo::json::field("signers", &TrustStore::signers)};
  }
  friend bool operator==(const TrustStore&, const TrustStore&) = default;
};

// The Ed25519 public key written as 64 hex characters (either case, nothing trimmed).
norvo::Result<norvocore::VerifyingKey, std::string> parse_pubkey_hex(std::string_view text);

}  // namespace norvobackup::cli
