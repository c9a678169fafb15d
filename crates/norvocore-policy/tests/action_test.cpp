/*
 * Tests PolicyActionId parsing and construction, pinning the exact error text for each way a
 * "<product>:<action.path>" string can be malformed. The parametrised suite feeds from_str one
 * string per case and expects either a round trip through canonical() or the given message. The
 * plain tests cover create() and equality.
 */
#include "norvocore/policy/action.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvocore::policy {
namespace {

// These are the messages for a part that is empty or holds a disallowed character. A leading,
// trailing or doubled dot leaves an empty segment and so yields the first message.
constexpr std::string_view kEmpty = "invalid Slug identifier: must not be empty";
constexpr std::string_view kChars =
    "invalid Slug identifier: may contain only lowercase ASCII letters, digits and hyphens";

struct ParseCase {
  std::string_view name;
  std::string input;
  std::string want;  // the error message, or empty when the text parses
  // Makes gtest print the case name instead of dumping the whole struct.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ActionParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ActionParseTest, ReportsTheFirstFault) {
  const ParseCase& c = GetParam();
  auto id = PolicyActionId::from_str(c.input);
  if (c.want.empty()) {
    ASSERT_TRUE(id) << id.error().message();
    // A valid text must come back unchanged from canonical(), so each accepted input is already in
    // canonical form.
    EXPECT_EQ(id->canonical(), c.input);
  } else {
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.want);
  }
}

const std::string kSeven = "p:a.b.c.d.e.f.g";

// The cases show the order of checks. A text with no colon fails the overall shape, with the input
// escaped in the message, while a second colon fails the character check instead. Seven good
// segments report the count, but a bad seventh is reported before the count. 64 bytes is the
// longest segment accepted.
INSTANTIATE_TEST_SUITE_P(
    Texts, ActionParseTest,
    ::testing::Values(
        ParseCase{"restore_execute", "norvobackup:restore.execute", ""},
        ParseCase{"six_segments", "p:a.b.c.d.e.f", ""},
        ParseCase{"segment_of_64", "p:" + std::string(64, 'a'), ""},
        ParseCase{"no_colon", "restore",
                  "validation failed: policy action id \"restore\" must be "
                  "\"<product>:<action.path>\""},
        ParseCase{"empty_text", "",
                  "validation failed: policy action id \"\" must be \"<product>:<action.path>\""},
        ParseCase{"escaped_input", "a\"b\nc",
                  "validation failed: policy action id \"a\\\"b\\nc\" must be "
                  "\"<product>:<action.path>\""},
        ParseCase{"empty_product", ":restore", std::string(kEmpty)},
        ParseCase{"empty_path", "norvobackup:", std::string(kEmpty)},
        ParseCase{"trailing_dot", "norvobackup:restore.", std::string(kEmpty)},
        ParseCase{"leading_dot", "norvobackup:.restore", std::string(kEmpty)},
        ParseCase{"double_dot", "norvobackup:restore..execute", std::string(kEmpty)},
        ParseCase{"second_colon", "norvobackup:restore:execute", std::string(kChars)},
        ParseCase{"upper_product", "Norvobackup:restore", std::string(kChars)},
        ParseCase{"blank_product", " norvobackup:restore", std::string(kChars)},
        ParseCase{"segment_of_65", "p:" + std::string(65, 'a'),
                  "invalid Slug identifier: must be at most 64 bytes, got 65"},
        ParseCase{"seven_segments", kSeven,
                  "validation failed: policy action id must have at most 6 path segments, got 7"},
        ParseCase{"seventh_invalid", "p:a.b.c.d.e.f.G", std::string(kChars)}),
    [](const auto& tc) { return std::string(tc.param.name); });

// create() rejects an empty path with its own message and checks each segment before the count, so
// a bad first segment of seven reports characters. A created id also equals the one parsed from
// the same text.
TEST(PolicyActionIdTest, CreateChecksSegmentsBeforeTheCount) {
  const Slug product = *Slug::from("norvobackup");
  auto id = PolicyActionId::create(product, std::vector<std::string_view>{"restore", "execute"});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->canonical(), "norvobackup:restore.execute");
  EXPECT_EQ(*id, *PolicyActionId::from_str("norvobackup:restore.execute"));

  auto none = PolicyActionId::create(product, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "validation failed: policy action id must have at least one path segment");

  const std::vector<std::string_view> seven{"a", "b", "c", "d", "e", "f", "g"};
  auto too_many = PolicyActionId::create(product, seven);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(),
            "validation failed: policy action id must have at most 6 path segments, got 7");

  const std::vector<std::string_view> bad_first{"A", "b", "c", "d", "e", "f", "g"};
  auto bad = PolicyActionId::create(product, bad_first);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kChars);
}

// Ids differ when the product, any segment or the number of segments differs.
TEST(PolicyActionIdTest, EqualityComparesEverySegment) {
  EXPECT_EQ(*PolicyActionId::from_str("p:a.b"), *PolicyActionId::from_str("p:a.b"));
  EXPECT_NE(*PolicyActionId::from_str("p:a.b"), *PolicyActionId::from_str("p:a"));
  EXPECT_NE(*PolicyActionId::from_str("p:a.b"), *PolicyActionId::from_str("q:a.b"));
  EXPECT_NE(*PolicyActionId::from_str("p:a.b"), *PolicyActionId::from_str("p:a.c"));
}

}  // namespace
}  // namespace norvocore::policy
