// Signed policy rulesets: the context every one of them carries, and loading one for a restore,
// verified against the operator's trust store.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/document.hpp"
#include "norvo/base/result.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/policy/ruleset.hpp"
#include "norvocore/policy/signed.hpp"

namespace norvobackup::cli {

// The plain and the signed ruleset as documents: their names in parse failures.
template <>
struct DocumentType<norvocore::policy::PolicyRuleset> {
  static constexpr std::string_view name = kPolicyRulesetTypeName;
  static constexpr bool owner_only = false;
};
template <>
struct DocumentType<norvocore::policy::SignedPolicyRuleset> {
  static constexpr std::string_view name = kSignedPolicyRulesetTypeName;
  static constexpr bool owner_only = false;
};

// The associated data of every signed policy ruleset: "product:norvobackup" then
// "purpose:policy-ruleset".
std::vector<std::string> ruleset_envelope_context();

// Reads and parses the signed ruleset at `ruleset_path`, then loads the trust store at
// `trust_store_path` (a missing store is empty) and returns the ruleset once a trusted key
// verifies it at `now` and it passes its own validation.
norvo::Result<norvocore::policy::PolicyRuleset, std::string> load_signed_ruleset(
    const std::filesystem::path& ruleset_path, const std::filesystem::path& trust_store_path,
    const norvocore::Timestamp& now);

}  // namespace norvobackup::cli
