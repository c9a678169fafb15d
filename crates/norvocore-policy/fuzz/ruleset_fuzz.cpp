// Reads a ruleset document (and, from the same bytes, a signed ruleset file) from arbitrary
// bytes. When a ruleset reads, it is validated, written back and read again (which must give
// the same document), and evaluated against a fixed restore request; a permissive decision must
// authorise the very request it was made for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvocore/policy/eval.hpp"
#include "norvocore/policy/ruleset.hpp"
#include "norvocore/policy/signed.hpp"

namespace {

using namespace norvocore;          // NOLINT
using namespace norvocore::policy;  // NOLINT

struct Fixed {
  PolicyActionId action = *PolicyActionId::from_str("norvobackup:restore.execute");
  Timestamp now = *Timestamp::from_str("2030-01-02T03:04:05Z");
  PolicyInput input = make_input();

  PolicyInput make_input() const {
    PolicyInput in =
        PolicyInput::create(TenantId(*Uuid::parse("6b29fc40-ca47-1067-b31d-00dd010662da")),
                            WorkspaceId(*Uuid::parse("7c1e3b52-0a7f-4c8e-9d21-5f0b3c6a9e10")),
                            *ProductId::from("norvobackup"), "backup-snapshot", "snapshot",
                            PolicyActorType::User, "cli-operator", action.canonical(), now);
    in.facts["restore_mode"] = "verify-only";
    in.facts["follow_chain"] = "false";
    in.facts["legal_hold"] = "false";
    in.facts["retention_class"] = "standard";
    in.context["attempt"] = "3";
    return in;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixed fixed;
  const std::string_view text = norvo::text_view({data, size});

  if (auto ruleset = norvo::json::from_str<PolicyRuleset>(text)) {
    (void)ruleset->validate();
    auto again = norvo::json::from_str<PolicyRuleset>(norvo::json::to_string_pretty(*ruleset));
    if (!again || !(*again == *ruleset)) __builtin_trap();

    if (auto decision = evaluate(*ruleset, fixed.input, fixed.action, fixed.now)) {
      const bool permissive =
          decision->effect == Decision::Allow || decision->effect == Decision::Warn;
      auto granted = decision->authorises(fixed.input, fixed.now);
      if (!granted || *granted != permissive) __builtin_trap();
    }
  }

  if (auto signed_ruleset = norvo::json::from_str<SignedPolicyRuleset>(text)) {
    (void)signed_ruleset->signable_bytes();
    (void)norvo::json::to_string_pretty(*signed_ruleset);
  }
  return 0;
}
