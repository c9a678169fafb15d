/*
 * Tests decode_utf8 on single sequences, checking both the code point and the length of the
 * maximal subpart, then checks is_valid_utf8 and lossy_utf8 together on whole texts, and
 * append_utf8 on a character of each encoded length.
 */
#include "norvo/text/utf8.hpp"

#include <gtest/gtest.h>

namespace norvo::text {
namespace {

struct DecodeCase {
  std::string_view name;
  std::string_view bytes;
  std::optional<char32_t> code_point;
  std::size_t length;
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class DecodeUtf8Test : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8Test, DecodesOrMeasuresTheMaximalSubpart) {
  const auto& c = GetParam();
  // Each case decodes from offset 0, so the length is what a caller would advance by.
  const Utf8Char got = decode_utf8(c.bytes, 0);
  EXPECT_EQ(got.code_point, c.code_point);
  EXPECT_EQ(got.length, c.length);
}

// A length of 1 in the overlong, surrogate and past-maximum cases shows that the second byte is
// already refused; the truncated and broken cases keep the bytes that were acceptable so far.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeUtf8Test,
    ::testing::Values(DecodeCase{"Ascii", "a", U'a', 1},
                      DecodeCase{"TwoBytes", "\xC3\xA9", U'\u00E9', 2},
                      DecodeCase{"ThreeBytes", "\xE2\x82\xAC", U'\u20AC', 3},
                      DecodeCase{"FourBytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
                      DecodeCase{"LoneContinuation", "\x80", std::nullopt, 1},
                      DecodeCase{"OverlongTwoBytes", "\xC0\xAF", std::nullopt, 1},
                      DecodeCase{"OverlongThreeBytes", "\xE0\x80\x80", std::nullopt, 1},
                      DecodeCase{"Surrogate", "\xED\xA0\x80", std::nullopt, 1},
                      DecodeCase{"PastMaximum", "\xF4\x90\x80\x80", std::nullopt, 1},
                      DecodeCase{"TruncatedAfterTwo", "\xE2\x82", std::nullopt, 2},
                      DecodeCase{"BrokenThirdByte", "\xF0\x9F\x41", std::nullopt, 2}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Utf8Test, RefusesIllFormedSequencesAndReplacesEachMaximalPart) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view lossy;
  };
  // Each refused byte of an overlong, surrogate or out-of-range sequence gets its own U+FFFD (EF
  // BF BD), while a truncated prefix gets a single one: "\xED\xA0\x80" gives three replacements,
  // "\xE2\x80" one.
  const Case cases[] = {
      {"ascii", true, "ascii"},
      {"\xE2\x80\x94", true, "\xE2\x80\x94"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xE2\x80", false, "\xEF\xBF\xBD"},                   // truncated: one replacement
      {"a\xE2\x80z", false, "a\xEF\xBF\xBDz"},
  };
  for (const Case& c : cases) {
    // The lossy form labels the trace, so a failure names its input without printing raw bytes.
    SCOPED_TRACE(lossy_utf8(c.in));
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(lossy_utf8(c.in), c.lossy);
  }
}

TEST(Utf8Test, EncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  // The expected bytes are the four characters encoded in 1, 2, 3 and 4 bytes, in that order.
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace norvo::text
