// Any bytes in: the reader never crashes, leaks or hits undefined behaviour; what it reads it
// writes back, and the written text reads again; the byte-array fast paths agree with the
// general path on every input, from memory and streamed; reading through a small streaming window
// accepts exactly what reading from memory accepts, as the same value, and refuses the rest with
// the same message.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_array_outcome.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/base/enum_table.hpp"
#include "norvo/json/json.hpp"

namespace {

namespace json = norvo::json;

enum class Kind : std::uint8_t { First, Second };
constexpr auto enum_rows(Kind) {
  return std::array{norvo::EnumRow<Kind>{Kind::First, "first", "", ""},
                    norvo::EnumRow<Kind>{Kind::Second, "second", "", ""}};
}

struct Small {
  std::string name;
  std::optional<std::uint16_t> version;
  Kind kind = Kind::First;
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::int64_t> counts;
  static constexpr std::string_view json_name = "Small";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &Small::name), json::field("version", &Small::version),
                      json::default_field("kind", &Small::kind),
                      json::field("bytes", &Small::bytes),
                      json::optional_field("counts", &Small::counts)};
  }
};

using json::fuzz::as_file;
using json::fuzz::byte_array_outcome;
using json::fuzz::Path;

// The outcome of reading `text` as T (its compact text, or the error's text: a streaming
// reader's positions count from its window's start), from memory or streamed from a file through
// a window of `window` bytes.
template <class T>
std::string outcome(std::string_view text, std::size_t window) {
  std::optional<norvo::Result<T, json::Error>> v;
  if (window == 0) {
    v.emplace(json::from_str<T>(text));
  } else {
    const int fd = as_file(text);
    json::Reader r(fd, window);
    v.emplace(json::read_document<T>(r));
  }
  if (!*v) return "error: " + v->error().text;
  return json::to_string(**v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = norvo::text_view({data, size});

  if (auto v = json::from_str<json::Value>(text)) {
    const std::string compact = json::to_string(*v);
    (void)json::to_string_pretty(*v);
    if (!json::from_str<json::Value>(compact)) std::abort();
  }

  if (auto s = json::from_str<Small>(text)) {
    const std::string compact = json::to_string(*s);
    if (!json::from_str<Small>(compact)) std::abort();
  }

  const std::string general = byte_array_outcome(text, Path::General);
  if (byte_array_outcome(text, Path::Fast) != general) std::abort();
  if (byte_array_outcome(text, Path::Baseline) != general) std::abort();

  const std::size_t window = size > 0 ? 1 + data[size - 1] % 8 : 1;
  if (outcome<json::Value>(text, 0) != outcome<json::Value>(text, window)) std::abort();
  if (outcome<Small>(text, 0) != outcome<Small>(text, window)) std::abort();

  // Streamed through a window that the fast scans can work in (and that refills in the middle
  // of elements): the same bytes as from memory; errors are positioned from the window's
  // start, which moves with the refills, so the two fast scans are held to each other.
  const std::size_t scan_window = 68 + (size > 1 ? data[size - 2] % 64 : 0);
  const std::string fast_streamed =
      byte_array_outcome(text, Path::Fast, as_file(text), scan_window);
  const std::string baseline_streamed =
      byte_array_outcome(text, Path::Baseline, as_file(text), scan_window);
  if (fast_streamed != baseline_streamed) std::abort();
  if (general.starts_with("[") != fast_streamed.starts_with("[")) std::abort();
  if (general.starts_with("[") && fast_streamed != general) std::abort();
  return 0;
}
