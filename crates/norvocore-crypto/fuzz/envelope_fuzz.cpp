// Any bytes read as an encrypted envelope: no crash, leak or undefined behaviour. A document
// that reads writes back to text that reads as the same envelope, and opening it fails cleanly.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvocore/crypto/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvocore::EncryptedEnvelope;
  const std::string_view text = norvo::text_view({data, size});
  auto env = norvo::json::from_str<EncryptedEnvelope>(text);
  if (!env) {
    (void)env.error().message();
    return 0;
  }
  for (const std::string& written :
       {norvo::json::to_string(*env), norvo::json::to_string_pretty(*env)}) {
    auto back = norvo::json::from_str<EncryptedEnvelope>(written);
    if (!back || !(*back == *env)) std::abort();
  }
  static constexpr std::array<std::uint8_t, 32> kKey{};
  auto opened = EncryptedEnvelope::open(*env, kKey, norvocore::Timestamp(), env->associated_data);
  (void)opened;
  return 0;
}
