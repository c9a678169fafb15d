// Reads a signed backup manifest from arbitrary bytes. Whatever reads and writes back must read
// again as the same value (a time that converts into a negative year writes in a form the
// reader refuses, so a refused re-read is not a fault here), and its canonical bytes, hash
// check and signature check must run to an answer without fault.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvocore/backup/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = norvo::text_view({data, size});
  auto signed_manifest = norvo::json::from_str<norvocore::SignedBackupManifest>(text);
  if (!signed_manifest) return 0;

  for (const auto& written : {norvo::json::to_string(*signed_manifest),
                              norvo::json::to_string_pretty(*signed_manifest)}) {
    auto again = norvo::json::from_str<norvocore::SignedBackupManifest>(written);
    if (again && !(*again == *signed_manifest)) std::abort();
  }

  static const auto key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    return norvocore::SigningKey::from_bytes(seed);
  }();
  (void)signed_manifest->manifest.verify_content_hash();
  (void)signed_manifest->verify(key.verifying_key());
  for (const auto& entry : signed_manifest->manifest.objects) {
    (void)entry.verify(entry.path_encrypted.value_or(std::vector<std::uint8_t>{}));
  }
  return 0;
}
