/*
 * Tests condition matching, evaluation and the authorisation check for the restore action, using
 * the ruleset, rule and input builders from policy_test_util. Most tests evaluate at the fixed
 * instant kNow and compare whole decisions or their exact reason text. The groups move from single
 * conditions through rule matching and decision building to PolicyDecision::authorises, which
 * checks a decision against a later input and time.
 */
#include "norvocore/policy/eval.hpp"

#include <gtest/gtest.h>

#include <string>

#include "policy_test_util.hpp"

namespace norvocore::policy {
namespace {

using namespace testing;  // NOLINT

// Meant only for literal timestamps known to parse, since the result is dereferenced unchecked.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

const Timestamp kNow = at("2030-01-02T03:04:05Z");

// Replaces both condition maps. The context defaults to empty, so with(r, facts) drops any context
// r had.
PolicyRule with(PolicyRule r, ConditionMap facts, ConditionMap context = {}) {
  r.facts = std::move(facts);
  r.context = std::move(context);
  return r;
}

// Records a failure without stopping, and returns a default decision so the caller can still
// compare fields.
PolicyDecision eval_ok(const PolicyRuleset& rs, const PolicyInput& input) {
  auto d = evaluate(rs, input, action(kRestore), kNow);
  EXPECT_TRUE(d) << d.error().message();
  return d ? *d : PolicyDecision{};
}

// ---- Conditions ------------------------------------------------------------------------

struct MatchCase {
  std::string_view name;
  PolicyCondition condition;
  // nullopt means the key is missing from the input, which is distinct from an empty string.
  std::optional<std::string_view> value;
  bool holds;
  friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
};

class ConditionMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ConditionMatchTest, HoldsExactlyWhenItShould) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(c.condition.matches(c.value), c.holds);
}

constexpr std::optional<std::string_view> kNone = std::nullopt;

// The cases pin that matching is by exact text and that a missing key fails every test except
// absent. Numbers must be canonical decimals within int64, and one_of with no values or an
// inverted range matches nothing when evaluated.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ConditionMatchTest,
    ::testing::Values(MatchCase{"equals_same", equals("a"), "a", true},
                      MatchCase{"equals_case", equals("a"), "A", false},
                      MatchCase{"equals_absent", equals(""), kNone, false},
                      MatchCase{"not_equals_differs", not_equals("a"), "b", true},
                      MatchCase{"not_equals_absent", not_equals("a"), kNone, false},
                      MatchCase{"one_of_hit", one_of({"a", "b"}), "b", true},
                      MatchCase{"one_of_case", one_of({"a", "b"}), "A", false},
                      MatchCase{"one_of_blank", one_of({"a", "b"}), "a ", false},
                      MatchCase{"one_of_empty", one_of({}), "a", false},
                      MatchCase{"at_least_equal", at_least(10), "10", true},
                      MatchCase{"at_least_above", at_least(10), "11", true},
                      MatchCase{"at_least_below", at_least(10), "9", false},
                      MatchCase{"at_least_leading_zero", at_least(10), "010", false},
                      MatchCase{"at_least_plus", at_least(10), "+10", false},
                      MatchCase{"at_least_blank", at_least(10), " 10", false},
                      MatchCase{"at_least_fraction", at_least(10), "10.0", false},
                      MatchCase{"at_least_absent", at_least(-5), kNone, false},
                      MatchCase{"in_range_low", in_range(1, 3), "1", true},
                      MatchCase{"in_range_high", in_range(1, 3), "3", true},
                      MatchCase{"in_range_out", in_range(1, 3), "4", false},
                      MatchCase{"in_range_inverted", in_range(3, 1), "2", false},
                      MatchCase{"at_most_min_i64", at_most(0), "-9223372036854775808", true},
                      MatchCase{"at_most_minus_zero", at_most(0), "-0", false},
                      MatchCase{"at_most_overflow", at_most(0), "-9223372036854775809", false},
                      MatchCase{"at_least_max_i64", at_least(0), "9223372036854775807", true},
                      MatchCase{"at_least_overflow", at_least(0), "9223372036854775808", false},
                      MatchCase{"present_empty_text", present(), "", true},
                      MatchCase{"present_absent", present(), kNone, false},
                      MatchCase{"absent_absent", absent(), kNone, true},
                      MatchCase{"absent_present", absent(), "", false}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The rejected list covers signs, leading zeros, surrounding blanks, exponents, fractions, hex, a
// lone sign and one past the int64 maximum.
TEST(CanonicalIntegerTest, AcceptsOnlyTheDecimalFormOfAnI64) {
  for (std::string_view text : {"0", "5", "-5", "-9223372036854775808", "9223372036854775807"}) {
    EXPECT_TRUE(parse_canonical_i64(text)) << text;
  }
  for (std::string_view text : {"+5", "05", "00", "-0", " 5", "5 ", "", "-", "+", "1e3", "5.0",
                                "0x10", "9223372036854775808", "-05", "--5"}) {
    EXPECT_FALSE(parse_canonical_i64(text)) << text;
  }
}

// ---- Evaluation --------------------------------------------------------------------------

TEST(EvaluateTest, InputBuiltByCreateHasEveryMember) {
  // The expected JSON fixes the member order and the spelling of every field, and it writes the
  // empty maps as {}.
  const PolicyInput input =
      PolicyInput::create(TenantId(), WorkspaceId(), product("norvobackup"), "backup-snapshot", "s",
                          PolicyActorType::User, "cli-operator", std::string(kRestore), kNow);
  EXPECT_TRUE(input.facts.empty());
  EXPECT_TRUE(input.context.empty());
  EXPECT_EQ(input.schema_version, 1);
  EXPECT_EQ(norvo::json::to_string(input),
            "{\"tenant_id\":\"00000000-0000-0000-0000-000000000000\","
            "\"workspace_id\":\"00000000-0000-0000-0000-000000000000\","
            "\"product_id\":\"norvobackup\",\"resource_type\":\"backup-snapshot\","
            "\"resource_id\":\"s\",\"actor_type\":\"user\",\"actor_id\":\"cli-operator\","
            "\"action\":\"norvobackup:restore.execute\",\"facts\":{},\"context\":{},"
            "\"requested_at\":\"2030-01-02T03:04:05Z\",\"schema_version\":1}");
}

// Both the action and the product are wrong, yet the error names the action, so the action binding
// is checked before the product. A trailing space alone is enough to differ.
TEST(EvaluateTest, RefusesAnInputBoundToAnotherActionFirst) {
  PolicyInput input = restore_input();
  input.action = std::string(kRestore) + " ";
  input.product_id = product("othertool");
  auto d = evaluate(ruleset({rule("a")}), input, action(kRestore), kNow);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "validation failed: policy input action \"norvobackup:restore.execute \" does not "
            "match the action being evaluated (\"norvobackup:restore.execute\") \u2014 a decision "
            "must not take its effect from one action while its input_hash binds another");
}

TEST(EvaluateTest, RefusesAnInputOfAnotherProduct) {
  PolicyInput input = restore_input();
  input.product_id = product("othertool");
  auto d = evaluate(ruleset({rule("a")}), input, action(kRestore), kNow);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "validation failed: policy input belongs to product othertool but this ruleset "
            "governs norvobackup \u2014 refusing to issue a decision bound to an input from a "
            "different product");
}

// With no rules the decision is NotApplicable at Info severity and carries the helper's ruleset
// version 7. It is issued at the evaluation time and here has no expiry.
TEST(EvaluateTest, NoRuleGivesNotApplicable) {
  const PolicyRuleset rs = ruleset({});
  const PolicyDecision d = eval_ok(rs, restore_input());
  EXPECT_EQ(d.effect, Decision::NotApplicable);
  EXPECT_EQ(d.severity, PolicySeverity::Info);
  EXPECT_TRUE(d.matched_rules.empty());
  EXPECT_EQ(d.reason, "no rule in ruleset " + rs.ruleset_id.to_string() +
                          " v7 matched action norvobackup:restore.execute for this input");
  EXPECT_EQ(d.ruleset_id, rs.ruleset_id);
  EXPECT_EQ(d.ruleset_version, 7u);
  EXPECT_EQ(d.issued_at, kNow);
  EXPECT_FALSE(d.expires_at);
}

// Rules are tried in order and the first match alone decides. matched_rules lists only that rule,
// and Deny raises the severity to Critical.
TEST(EvaluateTest, TheFirstMatchingRuleDecides) {
  const PolicyInput input = restore_input();
  const PolicyDecision allow =
      eval_ok(ruleset({rule("a", Decision::Allow), rule("d", Decision::Deny)}), input);
  EXPECT_EQ(allow.effect, Decision::Allow);
  const PolicyDecision deny =
      eval_ok(ruleset({rule("d", Decision::Deny), rule("a", Decision::Allow)}), input);
  EXPECT_EQ(deny.effect, Decision::Deny);
  EXPECT_EQ(deny.severity, PolicySeverity::Critical);
  ASSERT_EQ(deny.matched_rules.size(), 1u);
  EXPECT_EQ(deny.matched_rules[0], (MatchedRule{"d", std::nullopt, Decision::Deny}));
}

// The reason shows the rule id escaped by debug_str, followed by the name in parentheses, or
// "(unnamed)" when none is set.
TEST(EvaluateTest, ReasonNamesTheMatchedRule) {
  PolicyRule named = rule("r\"1", Decision::NotApplicable);
  named.rule_name = "Ops rule";
  const PolicyRuleset rs = ruleset({named});
  const PolicyDecision d = eval_ok(rs, restore_input());
  EXPECT_EQ(d.effect, Decision::NotApplicable);
  EXPECT_EQ(d.reason, "matched rule \"r\\\"1\" (Ops rule) in ruleset " + rs.ruleset_id.to_string() +
                          " v7 for action norvobackup:restore.execute");
  ASSERT_EQ(d.matched_rules.size(), 1u);
  EXPECT_EQ(d.matched_rules[0].rule_name, "Ops rule");

  const PolicyDecision unnamed = eval_ok(ruleset({rule("r")}), restore_input());
  EXPECT_NE(unnamed.reason.find("matched rule \"r\" (unnamed) in ruleset"), std::string::npos);
  EXPECT_FALSE(unnamed.matched_rules[0].rule_name);
}

// The input still belongs to norvobackup, so it passes the product check. The action's product is
// then compared with the ruleset's, and the answer is NotApplicable with a reason, not an error,
// even though a rule names that exact action.
TEST(EvaluateTest, ForeignActionIsNeverGoverned) {
  const PolicyRuleset rs = ruleset({rule("a", Decision::Allow, "othertool:restore.execute")});
  PolicyInput input = restore_input();
  input.action = "othertool:restore.execute";
  auto d = evaluate(rs, input, action("othertool:restore.execute"), kNow);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->effect, Decision::NotApplicable);
  EXPECT_TRUE(d->matched_rules.empty());
  EXPECT_EQ(d->reason,
            "action othertool:restore.execute belongs to product othertool, not this ruleset's "
            "product norvobackup (ruleset " +
                rs.ruleset_id.to_string() +
                " v7) \u2014 no rule in it could ever govern this action");
}

struct RuleMatchCase {
  std::string_view name;
  std::function<PolicyRule()> make;
  bool matches;
  friend void PrintTo(const RuleMatchCase& c, std::ostream* os) { *os << c.name; }
};

class RuleMatchTest : public ::testing::TestWithParam<RuleMatchCase> {};

// Each case runs against the standard restore input with a region context entry added. It calls
// rule_matches directly, without building a decision.
TEST_P(RuleMatchTest, MatchesTheRestoreInputOnlyWhenItShould) {
  const RuleMatchCase& c = GetParam();
  PolicyInput input = restore_input();
  input.context["region"] = "eu";
  EXPECT_EQ(rule_matches(c.make(), input, action(kRestore)), c.matches);
}

// The cases show several matching rules. A rule without an actor type matches any actor, while one
// with an actor type must equal the input's. Resource type is compared case-sensitively.
// not_equals on a missing fact fails while absent holds, and all conditions must hold. Facts and
// context are each looked up only in their own map.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleMatchTest,
    ::testing::Values(RuleMatchCase{"bare_rule", [] { return rule("r"); }, true},
                      RuleMatchCase{
                          "other_action",
                          [] { return rule("r", Decision::Allow, "norvobackup:restore"); }, false},
                      RuleMatchCase{"administrator_only",
                                    [] {
                                      PolicyRule r = rule("r");
                                      r.actor_type = PolicyActorType::Administrator;
                                      return r;
                                    },
                                    false},
                      RuleMatchCase{"user",
                                    [] {
                                      PolicyRule r = rule("r");
                                      r.actor_type = PolicyActorType::User;
                                      return r;
                                    },
                                    true},
                      RuleMatchCase{"resource_type_case",
                                    [] {
                                      PolicyRule r = rule("r");
                                      r.resource_type = "Backup-Snapshot";
                                      return r;
                                    },
                                    false},
                      RuleMatchCase{"resource_type_exact",
                                    [] {
                                      PolicyRule r = rule("r");
                                      r.resource_type = "backup-snapshot";
                                      return r;
                                    },
                                    true},
                      RuleMatchCase{"not_equals_missing_fact",
                                    [] {
                                      return with(rule("r"), {{"legal_hold", not_equals("true")}});
                                    },
                                    false},
                      RuleMatchCase{"absent_missing_fact",
                                    [] {
                                      return with(rule("r"), {{"legal_hold", absent()}});
                                    },
                                    true},
                      RuleMatchCase{"every_condition_must_hold",
                                    [] {
                                      return with(rule("r"),
                                                  {{"follow_chain", equals("false")},
                                                   {"restore_mode", equals("in-place")}});
                                    },
                                    false},
                      RuleMatchCase{"facts_do_not_see_context",
                                    [] {
                                      return with(rule("r"), {{"region", present()}});
                                    },
                                    false},
                      RuleMatchCase{"context_does_not_see_facts",
                                    [] {
                                      return with(rule("r"), {}, {{"restore_mode", present()}});
                                    },
                                    false},
                      RuleMatchCase{"context_condition",
                                    [] {
                                      return with(rule("r"), {}, {{"region", equals("eu")}});
                                    },
                                    true}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Two evaluations of one input differ only in decision_id. The input hash, times, effect and
// reason are identical.
TEST(EvaluateTest, DecisionsDifferOnlyInTheirIds) {
  const PolicyRuleset rs = ruleset({rule("a")}, 60);
  const PolicyInput input = restore_input();
  const PolicyDecision a = eval_ok(rs, input);
  const PolicyDecision b = eval_ok(rs, input);
  EXPECT_NE(a.decision_id, b.decision_id);
  EXPECT_TRUE(a.input_hash.ct_eq(b.input_hash));
  EXPECT_EQ(a.issued_at, b.issued_at);
  EXPECT_EQ(a.expires_at, b.expires_at);
  EXPECT_EQ(a.effect, b.effect);
  EXPECT_EQ(a.reason, b.reason);
}

// The expiry is the evaluation time plus the ruleset's lifetime in seconds.
TEST(EvaluateTest, LifetimeCountsFromTheEvaluationTime) {
  const PolicyInput input = restore_input();
  EXPECT_EQ(eval_ok(ruleset({rule("a")}, 3600), input).expires_at,
            kNow.saturating_add_seconds(3600));
  // Evaluation takes the ruleset as written: a zero lifetime expires at once.
  EXPECT_EQ(eval_ok(ruleset({rule("a")}, 0), input).expires_at, kNow);

  // Near the end of the timestamp range, the largest u32 lifetime saturates to the furthest time
  // saturating_add_seconds can reach, which still lies after the issue time.
  const Timestamp late = at("9999-12-31T23:00:00Z");
  auto d = evaluate(ruleset({rule("a")}, 4294967295u), input, action(kRestore), late);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->expires_at);
  EXPECT_EQ(*d->expires_at, late.saturating_add_seconds(std::numeric_limits<std::int64_t>::max()));
  EXPECT_TRUE(d->expires_at->is_after(late));
}

// evaluate does not call validate, so a Warn rule, which validate refuses, still yields Warn.
TEST(EvaluateTest, InvalidRulesetsAreEvaluatedAsWritten) {
  EXPECT_EQ(eval_ok(ruleset({rule("w", Decision::Warn)}), restore_input()).effect, Decision::Warn);
}

// Changing any single member must change the hash. Rebuilding the same facts in a different
// insertion order must not.
TEST(EvaluateTest, InputHashCoversEveryMemberButNotFactOrder) {
  const PolicyInput base = restore_input();
  const ContentHash h = *base.hash();

  std::vector<std::function<void(PolicyInput&)>> changes{
      [](PolicyInput& i) { i.requested_at = i.requested_at.saturating_add_seconds(1); },
      [](PolicyInput& i) { i.resource_id = "snap-2"; },
      [](PolicyInput& i) { i.tenant_id = TenantId::create(); },
      [](PolicyInput& i) { i.actor_id = "someone"; },
      [](PolicyInput& i) { i.facts["follow_chain"] = "true"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    PolicyInput changed = base;
    changes[i](changed);
    EXPECT_FALSE(changed.hash()->ct_eq(h));
  }

  // These two entries are the restore input's facts, inserted in another order.
  PolicyInput reordered = base;
  reordered.facts.clear();
  reordered.facts["follow_chain"] = "false";
  reordered.facts["restore_mode"] = "verify-only";
  EXPECT_TRUE(reordered.hash()->ct_eq(h));
}

// The precomposed and the decomposed spellings of the same accented letter are distinct map keys
// but clash once canonicalised. Evaluation therefore fails with a Canonicalization error.
TEST(EvaluateTest, KeysEqualAfterCompositionFailCanonicalisation) {
  PolicyInput input = restore_input();
  input.facts["\u00e9"] = "1";
  input.facts["e\u0301"] = "2";
  auto d = evaluate(ruleset({rule("a")}), input, action(kRestore), kNow);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), CoreError::Kind::Canonicalization);
}

// ---- Authorisation -------------------------------------------------------------------------

TEST(AuthorisesTest, OnlyAllowAndWarnAuthorise) {
  const PolicyInput input = restore_input();
  // Each decision comes from the default ruleset, and authorises answers the same at kNow and far
  // in the future, so only the effect decides here.
  for (const auto& row : norvo::enum_table<Decision>()) {
    SCOPED_TRACE(row.file);
    const PolicyDecision d =
        eval_ok(ruleset({rule("a", row.value)}), input);  // any effect, even invalid ones
    const bool permissive = row.value == Decision::Allow || row.value == Decision::Warn;
    EXPECT_EQ(*d.authorises(input, kNow), permissive);
    EXPECT_EQ(*d.authorises(input, at("2999-01-01T00:00:00Z")), permissive);
  }
}

// Expiry is inclusive: the decision holds at exactly ten seconds after issue and lapses one second
// later. A zero lifetime holds only at the issue instant.
TEST(AuthorisesTest, ExpiresOneSecondAfterItsExpiry) {
  const PolicyInput input = restore_input();
  const PolicyDecision d = eval_ok(ruleset({rule("a")}, 10), input);
  EXPECT_TRUE(*d.authorises(input, kNow.saturating_add_seconds(10)));
  EXPECT_FALSE(*d.authorises(input, kNow.saturating_add_seconds(11)));
  // Issued in the future of `now` is not a reason to refuse.
  EXPECT_TRUE(*d.authorises(input, kNow.saturating_add_seconds(-3600)));

  const PolicyDecision zero = eval_ok(ruleset({rule("a")}, 0), input);
  EXPECT_TRUE(*zero.authorises(input, kNow));
  EXPECT_FALSE(*zero.authorises(input, kNow.saturating_add_seconds(1)));
}

TEST(AuthorisesTest, BindsTheExactInput) {
  const PolicyInput input = restore_input();
  // Any changed member of the input refuses the grant. A fact map with the same entries in another
  // insertion order still passes.
  const PolicyDecision d = eval_ok(ruleset({rule("a")}), input);
  std::vector<std::function<void(PolicyInput&)>> changes{
      [](PolicyInput& i) { i.facts["restore_mode"] = "in-place"; },
      [](PolicyInput& i) { i.requested_at = i.requested_at.saturating_add_seconds(1); },
      [](PolicyInput& i) { i.actor_id = "other"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    PolicyInput changed = input;
    changes[i](changed);
    EXPECT_FALSE(*d.authorises(changed, kNow));
  }
  PolicyInput same = input;
  same.facts.clear();
  same.facts["follow_chain"] = "false";
  same.facts["restore_mode"] = "verify-only";
  EXPECT_TRUE(*d.authorises(same, kNow));
}

// An expired decision answers false without an error for an input whose keys clash, whereas a live
// one reports the Canonicalization error.
TEST(AuthorisesTest, CanonicalisationIsLookedAtOnlyForALiveGrant) {
  const PolicyInput input = restore_input();
  PolicyInput clashing = input;
  clashing.facts["\u00e9"] = "1";
  clashing.facts["e\u0301"] = "2";

  const PolicyDecision expired = eval_ok(ruleset({rule("a")}, 1), input);
  auto late = expired.authorises(clashing, kNow.saturating_add_seconds(2));
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);

  const PolicyDecision live = eval_ok(ruleset({rule("a")}), input);
  auto refused = live.authorises(clashing, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Canonicalization);
}

}  // namespace
}  // namespace norvocore::policy
