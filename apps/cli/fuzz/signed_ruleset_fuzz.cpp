// Arbitrary bytes as a signed policy ruleset: reading never crashes, and a document that reads
// is verified against a fixed trust store (whose key did not sign it) without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/hex.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvocore/crypto/sign.hpp"
#include "trust/signed_ruleset.hpp"
#include "trust/trust_store.hpp"

namespace {

const norvobackup::cli::TrustStore& sample_store() {
  static const auto store = [] {
    norvobackup::cli::TrustStore s;
    const auto key = norvocore::SigningKey::generate();
    (void)s.add("fuzz", norvobackup::cli::hex_encode(key.verifying_key().to_bytes()),
                norvocore::Timestamp::now());
    return s;
  }();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = norvo::text_view({data, size});
  auto envelope = norvo::json::from_str<norvocore::policy::SignedPolicyRuleset>(text);
  if (!envelope) return 0;
  (void)norvo::json::to_string_pretty(*envelope);
  auto ruleset = sample_store().verify_ruleset(*envelope, norvocore::Timestamp::now(),
                                               norvobackup::cli::ruleset_envelope_context());
  if (ruleset) std::abort();  // the store's key never signed anything
  return 0;
}
