/*
 * Loads a signed policy ruleset for use, pairing the envelope file with the trust store and the
 * fixed context that the signature must carry.
 */
#include "trust/signed_ruleset.hpp"

#include "common/document.hpp"
#include "trust/trust_store.hpp"

namespace norvobackup::cli {

std::vector<std::string> ruleset_envelope_context() {
  return {"product:norvobackup", "purpose:policy-ruleset"};
}

norvo::Result<norvocore::policy::PolicyRuleset, std::string> load_signed_ruleset(
    const std::filesystem::path& ruleset_path, const std::filesystem::path& trust_store_path,
    const norvocore::Timestamp& now) {
  // The ruleset file is read first, so its failure is the one reported even when the trust store
  // is unreadable too.
  NORVO_ASSIGN_OR_RETURN(const auto envelope,
                         read_json_file<norvocore::policy::SignedPolicyRuleset>(ruleset_path));
  NORVO_ASSIGN_OR_RETURN(const TrustStore store, TrustStore::load_or_empty(trust_store_path));
  const std::vector<std::string> context = ruleset_envelope_context();
  return store.verify_ruleset(envelope, now, context);
}

}  // namespace norvobackup::cli
