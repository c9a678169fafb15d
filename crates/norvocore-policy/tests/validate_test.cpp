/*
 * Checks PolicyRuleset::validate case by case. Each case builds a ruleset with the shared test
 * builders and names either the exact message of the first fault reported or an empty string for a
 * valid ruleset. The cases pin the order of the checks: a zero TTL comes before any rule, rules
 * are checked one at a time in index order, and within a rule a blank id comes before a duplicate
 * id and a foreign product before the Warn effect. Conditions are checked in facts before context,
 * keys in byte order. A final test checks that verify hands back a valid ruleset unchanged and
 * otherwise gives a typed WarnEffect error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "norvocore/policy/ruleset.hpp"
#include "policy_test_util.hpp"

namespace norvocore::policy {
namespace {

using namespace testing;  // NOLINT

// make is a function, so each ruleset is built when its test runs, with fresh ids.
struct ValidateCase {
  std::string_view name;
  std::function<PolicyRuleset()> make;
  std::string want;  // the error message, or empty when the ruleset is valid
  friend void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }
};

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

// An empty want means the ruleset must be valid. ASSERT_FALSE stops before error() is read on a
// success.
TEST_P(ValidateTest, ReportsTheFirstFaultInOrder) {
  const ValidateCase& c = GetParam();
  const PolicyRuleset rs = c.make();
  auto result = rs.validate();
  if (c.want.empty()) {
    EXPECT_TRUE(result) << result.error().message();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
  }
}

// Replaces both maps wholesale; context defaults to empty.
PolicyRule with_facts(PolicyRule r, ConditionMap facts, ConditionMap context = {}) {
  r.facts = std::move(facts);
  r.context = std::move(context);
  return r;
}

// The exact zero-TTL message. Its dash is one character taking three bytes in UTF-8, which the
// length test below counts.
const std::string kZeroTtl =
    "ruleset sets decision_ttl_seconds to 0, so every decision would expire the moment it was "
    "issued \u2014 omit the field to mean \"no expiry\"";

// Takes the id already quoted and escaped as the message shows it.
std::string warn_message(std::string_view quoted_id) {
  return "rule " + std::string(quoted_id) +
         " declares effect Warn, which permits the action without reading as a grant \u2014 a "
         "rule that grants must use `allow`, so a ruleset cannot express permission in a form a "
         "reviewer would read as a warning";
}

// Empty ids, spaces, tabs, no-break spaces and ideographic spaces all count as blank; a zero-width
// space does not. Ids compare exactly, so "r1 " is not a duplicate of "r1". Of the effects shown,
// only Warn is refused.
INSTANTIATE_TEST_SUITE_P(
    Rulesets, ValidateTest,
    ::testing::Values(
        ValidateCase{"empty", [] { return ruleset({}); }, ""},
        ValidateCase{"ttl_one", [] { return ruleset({rule("a")}, 1); }, ""},
        ValidateCase{"zero_ttl_without_rules", [] { return ruleset({}, 0); }, kZeroTtl},
        ValidateCase{"zero_ttl_before_rules", [] { return ruleset({rule(" ")}, 0); }, kZeroTtl},
        ValidateCase{"blank_id_at_2",
                     [] {
                       // Indices count from 0, so the third rule is reported at index 2.
                       return ruleset({rule("a"), rule("b"), rule("   ")});
                     },
                     "rule at index 2 has an empty rule_id"},
        ValidateCase{"no_break_space_id", [] { return ruleset({rule("\u00a0")}); },
                     "rule at index 0 has an empty rule_id"},
        ValidateCase{"ideographic_space_id", [] { return ruleset({rule("\u3000\t")}); },
                     "rule at index 0 has an empty rule_id"},
        ValidateCase{"empty_id", [] { return ruleset({rule("")}); },
                     "rule at index 0 has an empty rule_id"},
        ValidateCase{"zero_width_space_is_not_blank", [] { return ruleset({rule("\u200b")}); }, ""},
        ValidateCase{"duplicate_id",
                     [] {
                       return ruleset({rule("r1"), rule("r1")});
                     },
                     "duplicate rule_id \"r1\" \u2014 rule ids must be unique within a ruleset"},
        ValidateCase{"ids_differ_by_blank",
                     [] {
                       return ruleset({rule("r1"), rule("r1 ")});
                     },
                     ""},
        ValidateCase{"blank_duplicates_report_blank",
                     [] {
                       // Two empty ids report the blank id, not a duplicate.
                       return ruleset({rule(""), rule("")});
                     },
                     "rule at index 0 has an empty rule_id"},
        ValidateCase{
            "foreign_product_before_warn",
            [] { return ruleset({rule("r", Decision::Warn, "othertool:restore.execute")}); },
            "rule \"r\" targets action othertool:restore.execute, whose product does "
            "not match this ruleset's own product norvobackup \u2014 a ruleset must not "
            "govern another product's actions"},
        ValidateCase{"warn_effect", [] { return ruleset({rule("r", Decision::Warn)}); },
                     warn_message("\"r\"")},
        ValidateCase{"other_effects_pass",
                     [] {
                       return ruleset({rule("a", Decision::Pass), rule("b", Decision::Fail),
                                       rule("c", Decision::NotApplicable),
                                       rule("d", Decision::Unknown)});
                     },
                     ""},
        ValidateCase{"escaped_id", [] { return ruleset({rule("a\"b\nc", Decision::Warn)}); },
                     warn_message("\"a\\\"b\\nc\"")},
        ValidateCase{"inverted_range",
                     [] {
                       // Bounds compare as signed integers: 6 > 5 and -1 > -2 are inverted, while
                       // equal bounds pass.
                       return ruleset({with_facts(rule("r"), {{"k", in_range(6, 5)}})});
                     },
                     "rule \"r\" has an inverted range on key \"k\": min 6 > max 5, so it could "
                     "never match anything"},
        ValidateCase{"equal_bounds",
                     [] {
                       return ruleset({with_facts(rule("r"), {{"k", in_range(5, 5)}})});
                     },
                     ""},
        ValidateCase{"negative_bounds",
                     [] {
                       return ruleset({with_facts(rule("r"), {{"k", in_range(-1, -2)}})});
                     },
                     "rule \"r\" has an inverted range on key \"k\": min -1 > max -2, so it could "
                     "never match anything"},
        ValidateCase{"empty_one_of",
                     [] {
                       // Reading accepts an empty one_of, but validation refuses it.
                       return ruleset({with_facts(rule("r"), {{"mode", one_of({})}})});
                     },
                     "rule \"r\" has an empty `one_of` condition on key \"mode\", which could "
                     "never match anything"},
        ValidateCase{
            "facts_before_context",
            [] {
              // The context key "a" also has a fault, but facts are checked first.
              return ruleset({with_facts(rule("r"), {{"z", in_range(2, 1)}}, {{"a", one_of({})}})});
            },
            "rule \"r\" has an inverted range on key \"z\": min 2 > max 1, so it could "
            "never match anything"},
        ValidateCase{
            "keys_in_byte_order",
            [] {
              // "B" precedes "a" in byte order, so its range is reported even though it is listed
              // second.
              return ruleset({with_facts(rule("r"), {{"a", one_of({})}, {"B", in_range(2, 1)}})});
            },
            "rule \"r\" has an inverted range on key \"B\": min 2 > max 1, so it could "
            "never match anything"},
        ValidateCase{"first_fault_of_rule_1_stops",
                     [] {
                       // Rule 1 has both a duplicate id and the Warn effect. Only the duplicate is
                       // reported, and rule 2's blank id is never reached.
                       return ruleset({rule("ok"), rule("ok", Decision::Warn), rule("")});
                     },
                     "duplicate rule_id \"ok\" \u2014 rule ids must be unique within a ruleset"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(ValidateTest, ZeroTtlMessageHasItsFixedLength) { EXPECT_EQ(kZeroTtl.size(), 134u); }

// A valid ruleset comes back equal to the input. A refusal carries the kind WarnEffect and the
// offending effect.
TEST(ValidateTest, VerifyHandsTheRulesetBackOnlyWhenValid) {
  PolicyRuleset good = ruleset({rule("a")});
  auto kept = PolicyRuleset::verify(good);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, good);

  auto refused = PolicyRuleset::verify(ruleset({rule("a", Decision::Warn)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PolicyRulesetError::Kind::WarnEffect);
  EXPECT_EQ(refused.error().effect(), Decision::Warn);
}

}  // namespace
}  // namespace norvocore::policy
