// The signed policy ruleset: a signed envelope whose payload is a ruleset document, as kept in
// a signed ruleset file. The signature covers the canonical JSON rebuilt from the parsed
// document, so re-indenting the file, reordering its members or adding members the reader does
// not know leaves it valid, while any change to a signed member breaks it.
#pragma once

#include "norvocore/crypto/envelope.hpp"
#include "norvocore/policy/ruleset.hpp"

namespace norvocore::policy {

using SignedPolicyRuleset = SignedEnvelope<PolicyRuleset>;

}  // namespace norvocore::policy
