// The writers: escaping, number forms, pretty layout and streaming to a sink.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "norvo/json/json.hpp"

namespace {

namespace json = norvo::json;

TEST(WriterTest, EscapesExactlyTheControlCharactersQuoteAndBackslash) {
  // The NUL is appended on its own because building a std::string from a C string stops at it.
  const std::string text = std::string("a\b\t\n\f\r\"\\/\x7f") + std::string(1, '\0') + "\x1b\x1f" +
                           "\xe2\x80\xa8" + "\xc3\xa9";
  EXPECT_EQ(json::to_string(text),
            "\"a\\b\\t\\n\\f\\r\\\"\\\\/\x7f\\u0000\\u001b\\u001f\xe2\x80\xa8\xc3\xa9\"");
}

// Byte arrays have a writer of their own: in both forms, at any depth, whole or through a sink,
// their text is that of the same numbers written one element at a time.
TEST(WriterTest, ByteArraysAreWrittenAsAnyOtherSequenceOfNumbers) {
  for (const std::size_t n : {0u, 1u, 2u, 4095u, 4096u, 4097u, 10'000u}) {
    std::vector<std::uint8_t> bytes(n);
    // Gives varied byte values: for i = 1, 7919 >> 3 is 989, which truncates to 221.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    // The same values as 16-bit numbers go through the generic sequence writer, which the byte
    // writer must match.
    const std::vector<std::uint16_t> numbers(bytes.begin(), bytes.end());
    for (int depth = 1; depth <= 20; depth += 6) {
      SCOPED_TRACE(testing::Message() << n << " bytes at depth " << depth);
      std::vector<std::vector<std::uint8_t>> nested_bytes{bytes};
      std::vector<std::vector<std::uint16_t>> nested_numbers{numbers};
      const auto in_arrays = [&](auto& value, json::Style style) {
        json::StringSink sink;
        json::Writer w(sink, style);
        // Opens depth - 1 arrays (0, 6, 12 or 18) and never closes them; both sides of each
        // comparison leave the same arrays open, so their texts still match.
        for (int level = 1; level < depth; ++level) {
          w.begin_array();
          w.begin_element();
        }
        json::write(w, value);
        w.flush();
        return sink.take();
      };
      EXPECT_EQ(in_arrays(bytes, json::Style::Pretty), in_arrays(numbers, json::Style::Pretty));
      EXPECT_EQ(in_arrays(bytes, json::Style::Compact), in_arrays(numbers, json::Style::Compact));
      EXPECT_EQ(json::to_string_pretty(nested_bytes), json::to_string_pretty(nested_numbers));
    }
  }
}

TEST(WriterTest, FloatsUseTheShortestRoundTripForm) {
  // Whole numbers keep ".0"; decimal form runs from 1e-5 up to 1e15 and exponent form beyond, with
  // a sign on a positive exponent; infinity is written as null.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e20, "1e+20"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(json::to_string(v), want);
  }
}

TEST(WriterTest, IntegersAtTheirLimits) {
  EXPECT_EQ(json::to_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(json::to_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(WriterTest, PrettyLayout) {
  // b is given before a but written after it; empty containers stay on one line as {} and [] even
  // in pretty form.
  json::Value::Object inner{{"b", json::Value(json::Value::Array{})},
                            {"a", json::Value(json::Value::Object{})}};
  json::Value doc(json::Value::Array{json::Value(1), json::Value(std::move(inner)),
                                     json::Value(json::Value::Array{json::Value(true)})});
  EXPECT_EQ(json::to_string_pretty(doc),
            "[\n  1,\n  {\n    \"a\": {},\n    \"b\": []\n  },\n  [\n    true\n  ]\n]");
  EXPECT_EQ(json::to_string(doc), "[1,{\"a\":{},\"b\":[]},[true]]");

  std::map<std::string, std::vector<std::uint8_t>> bytes{{"k", {1, 200}}, {"e", {}}};
  EXPECT_EQ(json::to_string_pretty(bytes), "{\n  \"e\": [],\n  \"k\": [\n    1,\n    200\n  ]\n}");
}

// Records every chunk it is handed.
class ChunkSink final : public json::Sink {
 public:
  void write(std::string_view chunk) override {
    largest = std::max(largest, chunk.size());
    text.append(chunk);
    ++chunks;
  }
  std::string text;
  std::size_t chunks = 0;
  std::size_t largest = 0;
};

// About 1.3 million elements make a compact text of megabytes; more than ten chunks, each under
// 256 KiB, show that the writer hands its output over in pieces instead of building it whole
// first.
TEST(WriterTest, StreamsLargeDocumentsInBoundedChunks) {
  std::map<std::string, std::vector<std::uint8_t>> doc;
  doc["a"].assign(1'000'000, 7);
  doc["b"].assign(300'000, 255);
  for (const auto style : {json::Style::Compact, json::Style::Pretty}) {
    ChunkSink sink;
    if (style == json::Style::Compact) {
      json::write_compact(sink, doc);
      EXPECT_EQ(sink.text, json::to_string(doc));
    } else {
      json::write_pretty(sink, doc);
      EXPECT_EQ(sink.text, json::to_string_pretty(doc));
    }
    EXPECT_GT(sink.chunks, 10u);
    EXPECT_LT(sink.largest, 256u * 1024);
  }
}

}  // namespace
