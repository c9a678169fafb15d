#include "norvo/text/case.hpp"

#include <gtest/gtest.h>

namespace norvo::text {
namespace {

TEST(TrimWhiteSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_white_space(" \t\nab c\r\n"), "ab c");
  // U+00A0 no-break space, U+2003 em space, U+3000 ideographic space.
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE2\x80\x83x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // U+200B zero width space is not white space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
}

TEST(ToLowerTest, MapsEveryCharacterToItsFullLowerCase) {
  EXPECT_EQ(to_lower("ABCDEF0123abc"), "abcdef0123abc");
  EXPECT_EQ(to_lower("\xC3\x89"), "\xC3\xA9");                  // É → é
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                 // İ → i + U+0307
  EXPECT_EQ(to_lower("\xE2\x84\xAA"), "k");                     // Kelvin sign → k
  EXPECT_EQ(to_lower("\xD0\x96"), "\xD0\xB6");                  // Ж → ж
  EXPECT_EQ(to_lower("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // Deseret
  EXPECT_EQ(to_lower("a\xFF"
                     "B"),
            "a\xFF"
            "b");
}

TEST(ToLowerTest, CapitalSigmaBecomesFinalSigmaOnlyAtTheEndOfAWord) {
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");      // ΟΣ → ος
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");      // ΣΟ → σο
  EXPECT_EQ(to_lower("\xCE\xA3"), "\xCF\x83");                      // Σ alone → σ
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3 x"), "\xCE\xBF\xCF\x82 x");  // before a blank
  EXPECT_EQ(to_lower("\xCE\x9F'\xCE\xA3"), "\xCE\xBF'\xCF\x82");    // ignorable skipped
}

}  // namespace
}  // namespace norvo::text
