#include "norvocore/crypto/canonical.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace norvocore {
namespace {

using namespace std::string_view_literals;

TEST(NormalizeTextTest, ComposesOnlyListedPairs) {
  struct Case {
    std::string_view name, input, want;
  };
  const Case cases[] = {
      {"AsciiUnchanged", "plain text", "plain text"},
      {"TildeOverN", "n\u0303", "\u00f1"},
      {"SecondMarkStays", "e\u0301\u0301", "\u00e9\u0301"},
      {"UnlistedPairStays", "N\u0301", "N\u0301"},
      {"LeadingMarkStays", "\u0301e", "\u0301e"},
      {"DiaeresisOverYComposesButNotOverCapitalY", "y\u0308Y\u0308", "\u00ffY\u0308"},
      {"CaronRow", "C\u030cs\u030cz\u030c", "\u010c\u0161\u017e"},
      {"RingAbove", "A\u030aa\u030a", "\u00c5\u00e5"},
      {"CedillaOutsideTable", "c\u0327", "c\u0327"},
      {"NonLatinUnchanged", "日本\u0301", "日本\u0301"},
      {"BaseAfterMultibyte", "é\u0301a\u0300", "é\u0301\u00e0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_text(c.input), c.want);
  }
}

TEST(WriteEscapedStrTest, EscapesAsTheCanonicalTable) {
  std::string out;
  write_escaped_str("\t\f\0\x1f\b\n\r\"\\"sv, out);
  EXPECT_EQ(out, R"("\t\f\u0000\u001f\b\n\r\"\\")");
  out.clear();
  write_escaped_str("\x7f/\u2028é", out);
  EXPECT_EQ(out, "\"\x7f/\u2028é\"");
}

}  // namespace
}  // namespace norvocore
