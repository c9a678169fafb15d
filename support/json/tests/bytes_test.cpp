// Byte arrays: the fast scan must give exactly what reading one u8 at a time gives, bytes,
// messages and positions alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "norvo/base/secret.hpp"
#include "norvo/json/json.hpp"

namespace {

namespace json = norvo::json;

// The outcome of reading a whole document as a byte array: the bytes, or the error message.
std::string read_with(std::string_view text, bool fast) {
  json::Reader r(text);
  std::vector<std::uint8_t> bytes;
  json::VectorByteArrayOut out(bytes);
  auto res = fast ? json::read_byte_array(r, out) : json::read_byte_array_plain(r, out);
  if (res) res = r.end();
  if (!res) return "error: " + res.error().message();
  return json::to_string(bytes);
}

TEST(ByteArrayTest, FastAndPlainPathsAgreeOnOddInputs) {
  const char* inputs[] = {
      "[]",
      "[ ]",
      "[0]",
      "[255]",
      "[1,2,3]",
      "[ 1, 2 ,3 ]",
      "[\n1,\n2\n]",
      "[256]",
      "[1,2,256,3]",
      "[1,-1]",
      "[-0]",
      "[01]",
      "[0,00]",
      "[1.0]",
      "[1,2.5,3]",
      "[1e2]",
      "[1E0,2]",
      "[1 2]",
      "[1,2 3]",
      "[1,,2]",
      "[1,2,]",
      "[1,2",
      "[1,2,",
      "[1,",
      "[",
      "[1",
      "[12",
      "[123",
      "[1234]",
      "[12345,1]",
      "[99999999999999999999]",
      "[1,\"a\"]",
      "[1,null]",
      "[1,true]",
      "[1,[2]]",
      "[1,{}]",
      "[1,2]]",
      "[1,2] x",
      "{}",
      "\"ab\"",
      "null",
      "[1,2}",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,300]",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30",
      "[200,201,202,203,204,205,206,207,208,209,210\t,211]",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    EXPECT_EQ(read_with(in, true), read_with(in, false));
  }
  EXPECT_EQ(read_with("[1,2,256,3]", true),
            "error: invalid value: integer `256`, expected u8 at line 1 column 8");
  EXPECT_EQ(read_with("[1,2", true), "error: EOF while parsing a list at line 1 column 4");
  EXPECT_EQ(read_with("[1,2.5,3]", true),
            "error: invalid type: floating point `2.5`, expected u8 at line 1 column 6");
}

TEST(ByteArrayTest, FastAndPlainPathsAgreeOnMutatedLargeArrays) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bytes(3000);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  const std::string clean = json::to_string(bytes);
  EXPECT_EQ(read_with(clean, true), clean);
  const char replacements[] = {' ', ',', '0', '9', ']', '-', '.', 'e', '\n', 'x', '"'};
  for (int i = 0; i < 2000; ++i) {
    std::string text = clean;
    const std::size_t at = rng() % text.size();
    const int mode = static_cast<int>(rng() % 3);
    const char c = replacements[rng() % sizeof replacements];
    if (mode == 0) {
      text[at] = c;
    } else if (mode == 1) {
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
    } else {
      text.erase(at, 1);
    }
    SCOPED_TRACE(text.substr(at > 10 ? at - 10 : 0, 24));
    ASSERT_EQ(read_with(text, true), read_with(text, false));
  }
}

TEST(ByteArrayTest, ReadsAHugeArrayBackExactly) {
  std::vector<std::uint8_t> bytes(5'000'000);
  std::mt19937 rng(11);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  const std::string text = json::to_string(bytes);
  auto back = json::from_str<std::vector<std::uint8_t>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
}

TEST(ByteArrayTest, ByteVectorsWithOtherAllocatorsUseTheSamePath) {
  using Bytes = std::vector<std::uint8_t, norvo::internal::WipingAllocator<std::uint8_t>>;
  auto v = json::from_str<Bytes>("[1, 2,255]");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), "[1,2,255]");
  EXPECT_EQ(json::to_string_pretty(*v), "[\n  1,\n  2,\n  255\n]");
}

}  // namespace
