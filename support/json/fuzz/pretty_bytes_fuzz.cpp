// Byte arrays in the pretty form, as the state file holds its sealed path labels: the input
// chooses the depth, the bytes and a few edits of the written text (bytes replaced, inserted or
// deleted, the text cut short). The fast scans must read exactly what the general path reads,
// the bytes or the error with its position, from memory; and streamed through a window that
// refills in the middle of elements, the same bytes when the text is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "byte_array_outcome.hpp"
#include "norvo/json/json.hpp"

namespace {

namespace json = norvo::json;
using json::fuzz::as_file;
using json::fuzz::byte_array_outcome;
using json::fuzz::Path;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte: the depth (the indentation) and how many edits; the last four bytes of
  // each edit come from the end of the input; the rest are the array's bytes.
  const int depth = 1 + data[0] % 24;
  std::size_t edits = (data[0] >> 5) % 4;
  if (size < 1 + 4 * edits) edits = (size - 1) / 4;
  const std::size_t payload_end = size - 4 * edits;
  const std::vector<std::uint8_t> bytes(data + 1, data + payload_end);

  std::string text;
  {
    json::Writer w(text, json::Style::Pretty);
    for (int level = 1; level < depth; ++level) {
      w.begin_array();
      w.begin_element();
    }
    const std::size_t start = text.size();
    json::write(w, bytes);
    text.erase(0, start);
  }
  const std::string clean = text;
  static constexpr char kEdits[] = {' ', '\n', '\t', '\r', ',', '0', '1', '2',
                                    '5', '6',  '9',  ']',  '[', '-', '.', 'e'};
  for (std::size_t e = 0; e < edits; ++e) {
    const std::uint8_t* edit = data + payload_end + 4 * e;
    if (text.empty()) break;
    const std::size_t at = (std::size_t{edit[0]} << 8 | edit[1]) % text.size();
    const char c = kEdits[edit[2] % sizeof kEdits];
    switch (edit[3] % 4) {
      case 0:
        text[at] = c;
        break;
      case 1:
        text.insert(at, 1, c);
        break;
      case 2:
        text.erase(at, 1);
        break;
      default:
        text.resize(at);
        break;
    }
  }

  const std::string general = byte_array_outcome(text, Path::General);
  if (byte_array_outcome(text, Path::Fast) != general) std::abort();
  if (byte_array_outcome(text, Path::Baseline) != general) std::abort();
  if (text == clean && general != json::to_string(bytes)) std::abort();

  // Streamed: errors are positioned from the window's start, so only the bytes are compared,
  // and the two fast scans with each other.
  const std::size_t window = 68 + (size > 2 ? data[size - 1] % 96 : 0);
  const std::string fast = byte_array_outcome(text, Path::Fast, as_file(text), window);
  const std::string baseline = byte_array_outcome(text, Path::Baseline, as_file(text), window);
  if (fast != baseline) std::abort();
  if (general.starts_with("[") != fast.starts_with("[")) std::abort();
  if (general.starts_with("[") && fast != general) std::abort();
  return 0;
}
