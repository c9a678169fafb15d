// Byte arrays in compact form, the shape that decides the speed of every object file: writing
// and reading a 64 MiB array, beside two plain loops measured the same way (a table-driven
// writer and a digit loop reader with no checks); and reading 8 MiB of it in the pretty form,
// one element per line, as the state file holds its sealed path labels. Throughput is bytes of
// JSON text per second.
// Output buffers are reused across iterations so that the figures measure the code, not the
// first touch of fresh memory (which costs more than the work itself on some virtual machines).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "norvo/json/json.hpp"

namespace {

namespace json = norvo::json;

constexpr std::size_t kBytes = 64u << 20;

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kBytes);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(b.data() + i, &r, 8);
    }
    return b;
  }();
  return bytes;
}

const std::string& payload_text() {
  static const std::string text = json::to_string(payload());
  return text;
}

// The first eighth of the payload as the state file holds its sealed path labels: the pretty
// form seven levels deep, a line feed and 14 blanks before each element (about 19 bytes of text
// per byte).
constexpr std::size_t kPrettyBytes = kBytes / 8;
const std::string& pretty_payload_text() {
  static const std::string text = [] {
    std::string out;
    json::Writer w(out, json::Style::Pretty);
    for (int depth = 0; depth < 6; ++depth) {
      w.begin_array();
      w.begin_element();
    }
    const std::size_t start = out.size();
    const auto& bytes = payload();
    json::write(w, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + kPrettyBytes));
    return out.substr(start);
  }();
  return text;
}

// Output buffers shared by all runs, touched once up front.
std::string& text_buffer() {
  static std::string* buffer = [] {
    auto* b = new std::string(kBytes * 4 + 2, ' ');
    return b;
  }();
  return *buffer;
}
std::vector<std::uint8_t>& byte_buffer() {
  static auto* buffer = new std::vector<std::uint8_t>(kBytes + (1u << 20), 0);
  return *buffer;
}

class NullSink final : public json::Sink {
 public:
  void write(std::string_view chunk) override {
    benchmark::DoNotOptimize(chunk.data());
    total += chunk.size();
  }
  std::size_t total = 0;
};

void BM_WriteCompactToString(benchmark::State& state) {
  const auto& bytes = payload();
  std::string& out = text_buffer();
  std::size_t text = 0;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out, json::Style::Compact);
    json::write(w, bytes);
    text = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text));
}
BENCHMARK(BM_WriteCompactToString)->Unit(benchmark::kMillisecond);

void BM_WriteCompactToSink(benchmark::State& state) {
  const auto& bytes = payload();
  std::size_t text = 0;
  for (auto _ : state) {
    NullSink sink;
    json::write_compact(sink, bytes);
    text = sink.total;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text));
}
BENCHMARK(BM_WriteCompactToSink)->Unit(benchmark::kMillisecond);

// Plain loop: each byte's text and its comma from a table of four-byte entries, copied whole
// into a buffer sized once, the cursor advanced by the entry's length.
void BM_PlainTableWriter(benchmark::State& state) {
  const auto& bytes = payload();
  struct Entry {
    char text[4];
    std::uint8_t len;
  };
  Entry table[256];
  for (int i = 0; i < 256; ++i) {
    const std::string digits = std::to_string(i) + ",";
    std::memset(table[i].text, 0, sizeof table[i].text);
    std::memcpy(table[i].text, digits.data(), digits.size());
    table[i].len = static_cast<std::uint8_t>(digits.size());
  }
  std::string& out = text_buffer();
  out.resize(kBytes * 4 + 2);  // room for the widest text, "255," per byte
  std::size_t text = 0;
  for (auto _ : state) {
    char* p = out.data();
    *p++ = '[';
    for (const std::uint8_t b : bytes) {
      std::memcpy(p, table[b].text, 4);
      p += table[b].len;
    }
    p[-1] = ']';  // the last comma becomes the closing bracket
    text = static_cast<std::size_t>(p - out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text));
}
BENCHMARK(BM_PlainTableWriter)->Unit(benchmark::kMillisecond);

// Reads the payload text (compact, or with `pretty` the pretty form of its first eighth) into
// one reused byte buffer with `read` on every iteration.
template <class Read>
void read_payload(benchmark::State& state, Read read, bool pretty = false) {
  const auto& text = pretty ? pretty_payload_text() : payload_text();
  const std::size_t expected = pretty ? kPrettyBytes : kBytes;
  std::vector<std::uint8_t>& bytes = byte_buffer();
  json::VectorByteArrayOut out(bytes);
  for (auto _ : state) {
    bytes.clear();
    json::Reader r(text);
    auto res = read(r, out);
    if (!res || bytes.size() != expected) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ReadFastPath(benchmark::State& state) {
  read_payload(state, [](json::Reader& r, json::ByteArrayOut& out) {
    return json::read_byte_array(r, out);
  });
}
BENCHMARK(BM_ReadFastPath)->Unit(benchmark::kMillisecond);

void BM_ReadFastPathBaseline(benchmark::State& state) {
  read_payload(state, [](json::Reader& r, json::ByteArrayOut& out) {
    return json::internal::read_byte_array_baseline(r, out);
  });
}
BENCHMARK(BM_ReadFastPathBaseline)->Unit(benchmark::kMillisecond);

void BM_ReadPrettyFastPath(benchmark::State& state) {
  read_payload(
      state, [](json::Reader& r, json::ByteArrayOut& out) { return json::read_byte_array(r, out); },
      /*pretty=*/true);
}
BENCHMARK(BM_ReadPrettyFastPath)->Unit(benchmark::kMillisecond);

void BM_ReadPrettyGeneralPath(benchmark::State& state) {
  read_payload(
      state,
      [](json::Reader& r, json::ByteArrayOut& out) { return json::read_byte_array_plain(r, out); },
      /*pretty=*/true);
}
BENCHMARK(BM_ReadPrettyGeneralPath)->Unit(benchmark::kMillisecond);

void BM_ReadGeneralPath(benchmark::State& state) {
  const auto& text = payload_text();
  std::vector<std::uint8_t>& bytes = byte_buffer();
  json::VectorByteArrayOut out(bytes);
  for (auto _ : state) {
    bytes.clear();
    json::Reader r(text);
    auto res = json::read_byte_array_plain(r, out);
    if (!res || bytes.size() != kBytes) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadGeneralPath)->Unit(benchmark::kMillisecond);

// Plain loop: digits accumulate, a comma or the bracket ends an element; nothing is checked.
void BM_PlainDigitLoop(benchmark::State& state) {
  const auto& text = payload_text();
  std::vector<std::uint8_t>& out = byte_buffer();
  for (auto _ : state) {
    out.clear();
    unsigned acc = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
      const char c = text[i];
      if (c >= '0' && c <= '9') {
        acc = acc * 10 + static_cast<unsigned>(c - '0');
      } else {
        out.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
      }
    }
    if (out.size() != kBytes) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PlainDigitLoop)->Unit(benchmark::kMillisecond);

}  // namespace
