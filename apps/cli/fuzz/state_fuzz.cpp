// Arbitrary bytes through the state reader: no crash, leak or undefined behaviour, and a state
// that reads saves to a text that reads back to the same record (compared by its saved text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norvo/base/byte_view.hpp"
#include "state/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = norvo::text_view({data, size});
  auto state = norvobackup::cli::internal::parse_state(text);
  if (!state) return 0;
  const std::string saved = norvobackup::cli::internal::serialise_state(*state);
  auto again = norvobackup::cli::internal::parse_state(saved);
  if (!again) std::abort();
  if (norvobackup::cli::internal::serialise_state(*again) != saved) std::abort();
  return 0;
}
