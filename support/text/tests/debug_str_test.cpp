/*
 * Checks debug_str against a table of inputs and expected quoted forms, one parameterised test per
 * case named by its name field, and spot-checks the two table lookups directly.
 */
#include "norvo/text/debug_str.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace norvo::text {
namespace {

struct QuoteCase {
  std::string_view name;
  std::string_view input;
  std::string_view want;
  // PrintTo makes gtest show a failing case by its name rather than its bytes.
  friend void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
};

class DebugStrTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(DebugStrTest, QuotesAndEscapes) { EXPECT_EQ(debug_str(GetParam().input), GetParam().want); }

using namespace std::string_view_literals;

// Each instance is named after its case, as in Cases/DebugStrTest.QuotesAndEscapes/Empty. The sv
// literal in NamedControls keeps the embedded NUL, which a plain literal would end at.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebugStrTest,
    ::testing::Values(QuoteCase{"Empty", "", R"("")"},
                      QuoteCase{"PlainAsciiAndSingleQuote", "it's a b", R"("it's a b")"},
                      QuoteCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
                      QuoteCase{"NamedControls", "\t\r\n\0x"sv, R"("\t\r\n\0x")"},
                      QuoteCase{"OtherControlsAndDelete", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
                      QuoteCase{"NoBreakSpaceIsZs", "a\u00a0b", R"("a\u{a0}b")"},
                      QuoteCase{"LineAndParagraphSeparators", "\u2028\u2029",
                                R"("\u{2028}\u{2029}")"},
                      QuoteCase{"FormatCharacterCf", "\u200b\ufeff", R"("\u{200b}\u{feff}")"},
                      QuoteCase{"PrivateUseCo", "\ue000", R"("\u{e000}")"},
                      QuoteCase{"UnassignedCn", "\U0010ffff\u0378", R"("\u{10ffff}\u{378}")"},
                      QuoteCase{"CombiningMarkIsGraphemeExtend", "e\u0301", R"("e\u{301}")"},
                      QuoteCase{"PrintableNonAsciiUnchanged", "é日本😀", "\"é日本😀\""},
                      QuoteCase{"MalformedUtf8Bytes", "a\xff\xc3", R"("a\xff\xc3")"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Checks the tables with characters of known category: the space is printable although Zs, the
// ideographic space is not.
TEST(DebugStrTest, TablesMatchKnownCategories) {
  EXPECT_TRUE(internal::is_printable(U' '));
  EXPECT_FALSE(internal::is_printable(U'\u3000'));  // ideographic space, Zs
  EXPECT_TRUE(internal::is_printable(U'\u00e9'));
  EXPECT_TRUE(internal::is_grapheme_extend(U'\u200c'));  // zero width non-joiner
  EXPECT_FALSE(internal::is_grapheme_extend(U'a'));
}

}  // namespace
}  // namespace norvo::text
