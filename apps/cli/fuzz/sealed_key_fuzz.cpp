// Arbitrary bytes as a sealed signing-key file: reading never crashes, and a file that reads
// writes back and reads again to the same record. (Unsealing costs one Argon2id run per input,
// so the fuzzer stops at the record; the salt and envelope checks have their own tests.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keystore/sealed_key.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"

using norvobackup::cli::SealedSigningKeyFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = norvo::text_view({data, size});
  auto file = norvo::json::from_str<SealedSigningKeyFile>(text);
  if (!file) return 0;
  auto again = norvo::json::from_str<SealedSigningKeyFile>(norvo::json::to_string(*file));
  if (!again || !(*again == *file)) std::abort();
  return 0;
}
