// Arbitrary bytes through the state reader: no crash, leak or undefined behaviour, and a state
// that reads saves to a text that reads back to the same record (compared by its saved text).
// Read from a file through the small window of a load, the same bytes give the same record
// exactly when they are UTF-8 and read from memory, and nothing otherwise (the load then reads
// the file whole for its message).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "norvo/base/byte_view.hpp"
#include "norvo/text/utf8.hpp"
#include "state/state.hpp"

namespace {

namespace cli = norvobackup::cli;

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("norvo-state-fuzz-" + std::to_string(::getpid()));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = norvo::text_view({data, size});
  auto state = cli::internal::parse_state(text);

  std::FILE* file = std::fopen(scratch_file().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  const auto streamed = cli::internal::read_state_streaming(scratch_file());
  if (streamed.has_value() != (state.has_value() && norvo::text::is_valid_utf8(text))) {
    std::abort();
  }

  if (!state) return 0;
  const std::string saved = cli::internal::serialise_state(*state);
  if (streamed && cli::internal::serialise_state(*streamed) != saved) std::abort();
  auto again = cli::internal::parse_state(saved);
  if (!again) std::abort();
  if (cli::internal::serialise_state(*again) != saved) std::abort();
  return 0;
}
