/*
 * Tests the text helpers: Jaro similarity, nearest-name suggestion and quoting of strings for
 * display.
 */
#include "grammar/internal/text.hpp"

#include <gtest/gtest.h>

#include <array>

namespace norvobackup::cli::internal {
namespace {

// Worked example for martha / marhta: 6 matches and 1 transposition give (6/6 + 6/6 + 5/6) / 3 =
// 0.944444.
TEST(JaroTest, MatchesKnownSimilarities) {
  struct Case {
    std::string_view a, b;
    double want;
  };
  const Case cases[] = {
      {"", "", 1.0},
      {"abc", "", 0.0},
      {"target", "target", 1.0},
      {"martha", "marhta", 0.944444},
      {"dixon", "dicksonx", 0.766667},
      {"jellyfish", "smellyfish", 0.896296},
      {"a", "b", 0.0},
      {"abc", "xyz", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_NEAR(jaro(c.a, c.b), c.want, 1e-6);
    // Checking both argument orders pins down that the measure is symmetric.
    EXPECT_NEAR(jaro(c.b, c.a), c.want, 1e-6);
  }
}

// A one-swap typo gets a suggestion, while an unrelated word and the empty string get none.
TEST(ClosestMatchTest, SuggestsOnlyAboveTheThreshold) {
  constexpr std::array<std::string_view, 3> names{"create", "test", "disable"};
  EXPECT_EQ(closest_match("craete", names), "create");
  EXPECT_EQ(closest_match("tset", names), "test");
  EXPECT_EQ(closest_match("zzz", names), std::nullopt);
  EXPECT_EQ(closest_match("", names), std::nullopt);
}

TEST(QuotedTest, EscapesWhatATerminalWouldInterpret) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {std::string_view("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"x\xffy", "\"x\xEF\xBF\xBDy\""},
      // Only control characters are escaped, unlike the text library's debug form: a C1 control
      // is, a no-break space, a zero-width space and a combining accent are not.
      {"\xC2\x85", R"("\u{85}")"},
      {"\xC2\xA0", "\"\xC2\xA0\""},
      {"\xE2\x80\x8B", "\"\xE2\x80\x8B\""},
      {"e\xCC\x81", "\"e\xCC\x81\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(quoted(c.in), c.want);
  }
}

}  // namespace
}  // namespace norvobackup::cli::internal
