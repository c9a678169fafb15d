// Any bytes in, read as a byte array on several threads whose parts end all over the input: the
// bytes, the message and the position are exactly those of one thread reading it, from memory;
// through a streaming reader, the bytes and the message (the position counts from a window that
// the threads move).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "byte_array_outcome.hpp"
#include "norvo/base/parallel.hpp"
#include "norvo/json/json.hpp"

namespace {

namespace json = norvo::json;

struct Outcome {
  std::vector<std::uint8_t> bytes;
  bool ok = false;
  json::Error error;
};

Outcome read(json::Reader& r) {
  Outcome o;
  json::VectorByteArrayOut out(o.bytes);
  auto res = json::read_byte_array(r, out);
  if (res) res = r.end();
  o.ok = res.has_value();
  if (!o.ok) o.error = std::move(res).error();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // One team for every input: starting threads for each would be most of the work. The first
  // bytes pick the threads asked for, the length of a part and the streaming window.
  static norvo::WorkerTeam team(3);
  const std::size_t threads = 2 + data[0] % 3;
  const std::size_t part = 8 + data[1] % 64;
  const std::size_t window = 1 + data[2] % 128;
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

  const auto on_threads = [&](json::Reader& r) -> json::Reader& {
    r.set_byte_array_threads(threads);
    r.set_byte_array_parts(part, 0);
    r.set_byte_array_team(&team);
    return r;
  };

  json::Reader alone(text);
  const Outcome want = read(alone);
  json::Reader threaded(text);
  const Outcome got = read(on_threads(threaded));
  if (got.ok != want.ok) std::abort();
  if (want.ok && got.bytes != want.bytes) std::abort();
  if (!want.ok && !(got.error == want.error)) std::abort();

  json::Reader streamed(json::fuzz::as_file(text), window);
  const Outcome from_file = read(on_threads(streamed));
  if (from_file.ok != want.ok) std::abort();
  if (want.ok && from_file.bytes != want.bytes) std::abort();
  if (!want.ok && from_file.error.text != want.error.text) std::abort();
  return 0;
}
