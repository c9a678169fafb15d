// Any bytes through the UUID parser: no crash, and every accepted text prints in the hyphenated
// form that parses back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvo/base/byte_view.hpp"
#include "norvocore/contracts/ids.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = norvo::text_view({data, size});
  auto id = norvocore::ObjectId::from_str(text);
  if (!id) {
    (void)id.error().message();
    return 0;
  }
  auto again = norvocore::ObjectId::from_str(id->to_string());
  if (!again || *again != *id) std::abort();
  return 0;
}
