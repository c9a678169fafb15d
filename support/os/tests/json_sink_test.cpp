#include "norvo/os/json_sink.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "norvo/json/json.hpp"
#include "norvo/testing/test_util.hpp"

namespace norvo::os {
namespace {

// Bytes of every width of text: runs of one to three digits, and random stretches.
std::vector<std::uint8_t> mixed_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch ((i / 997) % 4) {
      case 0:
        bytes[i] = static_cast<std::uint8_t>(rng() % 10);
        break;
      case 1:
        bytes[i] = static_cast<std::uint8_t>(10 + rng() % 90);
        break;
      default:
        bytes[i] = static_cast<std::uint8_t>(rng());
    }
  }
  return bytes;
}

// A record around its byte arrays, so that text comes before and after each.
struct Record {
  std::string name;
  std::vector<std::uint8_t> first;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> second;

  static constexpr std::string_view json_name = "Record";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("name", &Record::name), norvo::json::field("first", &Record::first),
        norvo::json::field("count", &Record::count), norvo::json::field("second", &Record::second)};
  }
};

std::string written_through_sink(const Record& record, std::size_t threads, std::size_t piece,
                                 std::size_t min_bytes) {
  norvo::testing::TempDir dir;
  {
    auto file = FileHandle::create(dir / "out");
    EXPECT_TRUE(file);
    BufferedFileWriter out(file->fd());
    JsonFileSink sink(out, threads, piece, min_bytes);
    norvo::json::write_compact(sink, record);
    EXPECT_TRUE(out.finish());
  }
  return norvo::testing::read_file(dir / "out");
}

// The text encoded on several threads is byte for byte the one-thread writer's, for array
// lengths on both sides of the writer's offer to the sink and of every piece boundary.
TEST(JsonFileSinkTest, TextOnThreadsEqualsTheOneThreadText) {
  constexpr std::size_t kOffered = 64 * 1024;  // the writer offers arrays from this length on
  for (const std::size_t piece : {1000u, 4099u, 16384u}) {
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, kOffered - 1, kOffered, kOffered + 1,
          kOffered + piece - 1, kOffered + piece, kOffered + piece + 1, 4 * kOffered + 7}) {
      const Record record{"r", mixed_bytes(length, static_cast<unsigned>(length)), 42,
                          mixed_bytes(kOffered + piece, 7)};
      const std::string want = norvo::json::to_string(record);
      for (const std::size_t threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(::testing::Message() << "piece " << piece << ", length " << length << ", "
                                          << threads << " threads");
        ASSERT_EQ(written_through_sink(record, threads, piece, 0), want);
      }
    }
  }
}

// At the sizes the sink uses by itself: below the least length it leaves the array to the
// writer, above it the threads take it; the text is the same either way.
TEST(JsonFileSinkTest, TextAtTheDefaultSizesEqualsTheOneThreadText) {
  for (const std::size_t length :
       {JsonFileSink::kParallelMinBytes - 1,
        JsonFileSink::kParallelMinBytes + 3 * JsonFileSink::kPieceBytes + 1}) {
    SCOPED_TRACE(length);
    const Record record{"big", mixed_bytes(length, 3), 1, {}};
    EXPECT_EQ(
        written_through_sink(record, 4, JsonFileSink::kPieceBytes, JsonFileSink::kParallelMinBytes),
        norvo::json::to_string(record));
  }
}

}  // namespace
}  // namespace norvo::os
