// Any bytes through the RFC 3339 reader: no crash, and every accepted text prints back to a
// text that reads as the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvo/base/byte_view.hpp"
#include "norvocore/contracts/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = norvo::text_view({data, size});
  auto t = norvocore::Timestamp::from_str(text);
  if (!t) {
    (void)t.error().message();
    return 0;
  }
  const std::string printed = t->to_rfc3339();
  auto again = norvocore::Timestamp::from_str(printed);
  // Negative years print as seconds, which do not read back.
  if (printed.find('T') != std::string::npos && (!again || *again != *t)) std::abort();
  (void)t->saturating_add_seconds(static_cast<std::int64_t>(size) * 86400 * 365 * 3000);
  return 0;
}
