// Arbitrary bytes as a trust store: reading never crashes, a store that reads writes back and
// reads again to the same record, and verifying a fixed signed ruleset against it gives a
// result or a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvocore/crypto/sign.hpp"
#include "trust/signed_ruleset.hpp"
#include "trust/trust_store.hpp"

using norvobackup::cli::TrustStore;

namespace {

const norvocore::policy::SignedPolicyRuleset& sample_ruleset() {
  static const auto envelope = [] {
    norvocore::policy::PolicyRuleset ruleset;
    ruleset.ruleset_id = norvocore::PolicyId::create();
    ruleset.product_id = *norvocore::ProductId::from("norvobackup");
    ruleset.version = 1;
    const auto key = norvocore::SigningKey::generate();
    return *norvocore::policy::SignedPolicyRuleset::sign(
        ruleset, norvocore::KeyId::create(), key, norvocore::Timestamp::now(),
        norvobackup::cli::ruleset_envelope_context());
  }();
  return envelope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = norvo::text_view({data, size});
  auto store = norvo::json::from_str<TrustStore>(text);
  if (!store) return 0;
  auto again = norvo::json::from_str<TrustStore>(norvo::json::to_string_pretty(*store));
  if (!again || !(*again == *store)) std::abort();
  (void)store->verify_ruleset(sample_ruleset(), norvocore::Timestamp::now(),
                              norvobackup::cli::ruleset_envelope_context());
  return 0;
}
