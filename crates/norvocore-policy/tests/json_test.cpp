// Reading and writing rulesets: the reference vectors, the condition forms and the signed
// ruleset file.
#include "norvo/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "norvo/json/vectors.hpp"
#include "norvocore/policy/signed.hpp"
#include "policy_test_util.hpp"

namespace norvocore::policy {
namespace {

using namespace testing;  // NOLINT
using norvo::json::from_str;
using norvo::json::to_string;

// Each type is registered under its name with the codec built for it, and expect_all_pass then
// checks the reference vectors against those codecs.
TEST(PolicyJsonVectors, EveryRulesetVectorMatchesTheReference) {
  norvo::json_vectors::Registry registry;
  registry.add("PolicyRuleset", norvo::json_vectors::codec_for<PolicyRuleset>());
  registry.add("PolicyRule", norvo::json_vectors::codec_for<PolicyRule>());
  registry.add("SignedPolicyRuleset", norvo::json_vectors::codec_for<SignedPolicyRuleset>());
  registry.add("Decision", norvo::json_vectors::codec_for<Decision>());
  registry.add("PolicyActorType", norvo::json_vectors::codec_for<PolicyActorType>());
  norvo::json_vectors::expect_all_pass(registry);
}

// A rule document around one condition, read back and written compactly; or the error text.
std::string read_condition(std::string_view condition) {
  // The condition is spliced in as the value of fact "k" in an otherwise valid rule, so any read
  // error comes from the condition. The action has the "<product>:<action.path>" form that
  // validation requires. For example, `["equals","x"]` comes back as
  // `{"op":"equals","value":"x"}`.
  const std::string doc = R"({"rule_id":"r","action":"norvobackup:restore.execute","facts":{"k":)" +
                          std::string(condition) + R"(},"effect":"allow"})";
  auto rule = from_str<PolicyRule>(doc);
  // Only the error's text is returned, not message(), so each case's wanted string holds just the
  // reader's wording.
  if (!rule) return rule.error().text;
  // A read that succeeded always holds fact "k", because the document always has it, so at() finds
  // it.
  return to_string(rule->facts.at("k"));
}

// One row of the parameterised suite: `name` becomes the generated test's suffix through the
// lambda given to INSTANTIATE_TEST_SUITE_P.
struct ConditionCase {
  std::string_view name;
  std::string_view input;
  std::string want;  // compact form written back, or the error text
  // Lets gtest print a failing case by its name instead of dumping the struct's bytes.
  friend void PrintTo(const ConditionCase& c, std::ostream* os) { *os << c.name; }
};

class ConditionJsonTest : public ::testing::TestWithParam<ConditionCase> {};

// Success and failure share one string. A case that wants an error therefore fails if the read
// succeeds, because the compact write-back cannot equal an error text.
TEST_P(ConditionJsonTest, ReadsAndWritesBack) {
  EXPECT_EQ(read_condition(GetParam().input), GetParam().want);
}

// The accepted op names, in the order the unknown-variant error lists them; it is shared by every
// case with a bad op.
constexpr std::string_view kOps =
    "expected one of `equals`, `not_equals`, `one_of`, `at_least`, `at_most`, `in_range`, "
    "`present`, `absent`";

// The cases show the reader's rules. The written form puts op first, whatever the input order.
// Unknown members are skipped. The array form carries op first, then positional operands. An
// inverted range or an empty one_of still reads, leaving those faults to validation. The op is
// checked before any operand, so value 5 is never reported beside "between". Missing min is
// reported before missing max. Duplicate members are refused. Array lengths count operands after
// the op, so ["equals","a","b"] is length 2.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ConditionJsonTest,
    ::testing::Values(
        ConditionCase{"op_last", R"({"value":"x","op":"equals"})",
                      R"({"op":"equals","value":"x"})"},
        ConditionCase{"unknown_members_skipped", R"({"op":"present","value":"x","deep":[[{}]]})",
                      R"({"op":"present"})"},
        ConditionCase{"array_form", R"(["equals","x"])", R"({"op":"equals","value":"x"})"},
        ConditionCase{"range_array", R"(["in_range",-3,4])",
                      R"({"op":"in_range","min":-3,"max":4})"},
        ConditionCase{"inverted_range_reads", R"({"op":"in_range","min":10,"max":1})",
                      R"({"op":"in_range","min":10,"max":1})"},
        ConditionCase{"empty_one_of_reads", R"({"op":"one_of","values":[]})",
                      R"({"op":"one_of","values":[]})"},
        ConditionCase{"missing_value", R"({"op":"equals"})", "missing field `value`"},
        ConditionCase{"value_number", R"({"op":"equals","value":5})",
                      "invalid type: integer `5`, expected a string"},
        // A null held aside for a member is named as the reader names a null it meets itself.
        ConditionCase{"value_null", R"({"op":"equals","value":null})",
                      "invalid type: null, expected a string"},
        ConditionCase{"value_null_array", R"(["not_equals",null])",
                      "invalid type: null, expected a string"},
        ConditionCase{"min_null", R"({"op":"at_least","min":null})",
                      "invalid type: null, expected i64"},
        ConditionCase{"max_null_array", R"(["in_range",1,null])",
                      "invalid type: null, expected i64"},
        ConditionCase{"values_null", R"({"op":"one_of","values":null})",
                      "invalid type: null, expected a sequence"},
        ConditionCase{"values_element_null", R"({"op":"one_of","values":["a",null]})",
                      "invalid type: null, expected a string"},
        ConditionCase{"op_case", R"({"op":"Equals"})",
                      "unknown variant `Equals`, " + std::string(kOps)},
        ConditionCase{"op_unknown_before_bad_value", R"({"value":5,"op":"between"})",
                      "unknown variant `between`, " + std::string(kOps)},
        ConditionCase{"op_number", R"({"op":3})",
                      "invalid type: integer `3`, expected variant identifier"},
        ConditionCase{"op_twice", R"({"op":"absent","op":"absent"})", "duplicate field `op`"},
        ConditionCase{"no_op", R"({"value":"x"})", "missing field `op`"},
        ConditionCase{"empty_array", "[]", "missing field `op`"},
        ConditionCase{"min_string", R"({"op":"at_least","min":"5"})",
                      "invalid type: string \"5\", expected i64"},
        ConditionCase{"min_too_large", R"({"op":"at_least","min":9223372036854775808})",
                      "invalid value: integer `9223372036854775808`, expected i64"},
        ConditionCase{"min_before_max", R"({"op":"in_range"})", "missing field `min`"},
        ConditionCase{"member_twice", R"({"op":"equals","value":"a","value":"b"})",
                      "duplicate field `value`"},
        ConditionCase{"values_element", R"({"op":"one_of","values":["a",1]})",
                      "invalid type: integer `1`, expected a string"},
        ConditionCase{"short_range_array", R"(["in_range",1])",
                      "invalid length 1, expected struct variant PolicyCondition::InRange with 2 "
                      "elements"},
        ConditionCase{"long_array", R"(["equals","a","b"])",
                      "invalid length 2, expected 1 element in sequence"},
        ConditionCase{"present_array_with_member", R"(["present",1])",
                      "invalid length 1, expected 0 elements in sequence"},
        ConditionCase{"not_a_condition", R"("equals")",
                      "invalid type: string \"equals\", expected internally tagged enum "
                      "PolicyCondition"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Only id, product and version are required. rules defaults to empty and decision_ttl_seconds to
// none. On writing, the id comes out lowercase without braces, an empty rules array is still
// written, and the absent ttl member is left out.
TEST(RulesetJsonTest, MinimalDocumentWritesRulesButNoLifetime) {
  auto rs = from_str<PolicyRuleset>(
      R"({"ruleset_id":"{6B29FC40-CA47-1067-B31D-00DD010662DA}","product_id":"norvobackup","version":3})");
  // Stops before rs is dereferenced when the read failed, printing the error.
  ASSERT_TRUE(rs) << rs.error().message();
  EXPECT_TRUE(rs->rules.empty());
  EXPECT_FALSE(rs->decision_ttl_seconds);
  EXPECT_EQ(to_string(*rs),
            R"({"ruleset_id":"6b29fc40-ca47-1067-b31d-00dd010662da","product_id":"norvobackup",)"
            R"("version":3,"rules":[]})");
}

// A fact key given twice is not refused, unlike a member repeated inside a condition. The later
// condition replaces the earlier one, so "k" ends as present with a single entry.
TEST(RulesetJsonTest, RepeatedFactKeyKeepsTheLastCondition) {
  auto rule = from_str<PolicyRule>(
      R"({"rule_id":"r","action":"p:a","facts":{"k":{"op":"absent"},"k":{"op":"present"}},)"
      R"("effect":"deny"})");
  ASSERT_TRUE(rule) << rule.error().message();
  ASSERT_EQ(rule->facts.size(), 1u);
  EXPECT_EQ(rule->facts.at("k"), present());
}

// An action string without the product:path form fails in validation, with the core's message
// after "validation failed: ". A non-string action fails earlier, as an ordinary type error.
TEST(RulesetJsonTest, ActionRefusalsCarryTheCoreMessage) {
  auto bad = from_str<PolicyRule>(R"({"rule_id":"r","action":"restore","effect":"deny"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "validation failed: policy action id \"restore\" must be \"<product>:<action.path>\"");
  auto number = from_str<PolicyRule>(R"({"rule_id":"r","action":5,"effect":"deny"})");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().text, "invalid type: integer `5`, expected a string");
}

// ---- Signed rulesets ---------------------------------------------------------------------

class SignedRulesetTest : public ::testing::Test {
 protected:
  // The same labels are passed to sign and to verify, so the labels never cause a verification
  // failure in these tests.
  const std::vector<std::string> labels_{"product:norvobackup", "purpose:policy-ruleset"};
  // This one instant is both the signing time and the verification time. It is therefore the
  // created_at text that one edit below changes by a second.
  const Timestamp now_ = *Timestamp::from_str("2030-01-02T03:04:05Z");
  // A key generated per test; verify checks against its verifying key.
  SigningKey key_ = SigningKey::generate();

  // A pretty signed file of a ruleset with a named rule holding conditions.
  std::string signed_file() {
    // rule() gives r1 an allow effect and the restore action. Its facts and context add a one_of
    // and an in_range, so the file holds the "op": "one_of", "verify-only" and "min": 1 texts that
    // the edits search for. ruleset() supplies version 7, and 600 is the ttl.
    PolicyRule r = rule("r1");
    r.facts["restore_mode"] = one_of({"verify-only", "restore-to-staging"});
    r.context["tier"] = in_range(1, 3);
    // Signed under a freshly created key id.
    auto env = SignedPolicyRuleset::sign(ruleset({r}, 600), KeyId::create(), key_, now_, labels_);
    EXPECT_TRUE(env);
    // The pretty form puts a space after each colon, which every search string given to replace()
    // relies on.
    return norvo::json::to_string_pretty(*env);
  }

  // The text is read as a signed ruleset and checked with the same key, time and labels. An
  // unreadable text fails the test and returns a validation error. That kind differs from
  // SignatureVerification, so a tampering case cannot pass merely by breaking the syntax.
  norvo::Result<void, CoreError> verify(std::string_view text) {
    auto env = from_str<SignedPolicyRuleset>(text);
    EXPECT_TRUE(env) << env.error().message();
    if (!env) return norvo::fail(CoreError::validation("unreadable"));
    return SignedPolicyRuleset::verify(*env, key_.verifying_key(), now_, labels_);
  }
};

// Replaces only the first occurrence. A pattern that is not found fails the test, and the text is
// returned unchanged.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Verification must not depend on the file's bytes: the same document re-indented, reordered or
// carrying unknown members still verifies.
TEST_F(SignedRulesetTest, SurvivesReformattingAndUnknownMembers) {
  const std::string file = signed_file();
  ASSERT_TRUE(verify(file));

  // Re-indented: the compact form of the same document.
  auto env = from_str<SignedPolicyRuleset>(file);
  ASSERT_TRUE(env);
  EXPECT_TRUE(verify(to_string(*env)));

  // Reordered: the payload moved to the front, its members reversed.
  const norvo::json::Value tree = *from_str<norvo::json::Value>(file);  // members in byte order
  // The tree keeps the byte-ordered members when written, so verify sees an order other than the
  // one that was signed.
  EXPECT_TRUE(verify(to_string(tree)));

  // Unknown members are added at each depth: payload, envelope, condition and rule. rule_name and
  // resource_type set to null also verify, so an explicit null reads the same as the member being
  // absent.
  const std::vector<std::pair<std::string_view, std::string_view>> edits{
      {"\"payload\": {", "\"payload\": {\"note\": [1, {\"x\": null}],"},
      {"\"signature\":", "\"comment\": \"hi\", \"signature\":"},
      {"\"op\": \"one_of\",", "\"op\": \"one_of\", \"extra\": true,"},
      {"\"rule_id\": \"r1\",", "\"rule_id\": \"r1\", \"rule_name\": null, \"facts2\": 1,"},
      {"\"effect\": \"allow\"", "\"effect\": \"allow\", \"resource_type\": null"},
  };
  // SCOPED_TRACE names the edit in any failure inside the loop.
  for (const auto& [from, to] : edits) {
    SCOPED_TRACE(to);
    EXPECT_TRUE(verify(replace(file, from, to)));
  }
}

// Each edit changes a signed value or adds one. Unlike null, a rule_name of "x" is a real value,
// and an expires_at placed before the signature is covered too. Every edit must be refused as a
// signature failure rather than as a read or validation error.
TEST_F(SignedRulesetTest, FailsAfterAnySignedMemberChanges) {
  const std::string file = signed_file();
  const std::vector<std::pair<std::string_view, std::string_view>> edits{
      {"\"effect\": \"allow\"", "\"effect\": \"deny\""},
      {"\"version\": 7", "\"version\": 8"},
      {"\"decision_ttl_seconds\": 600", "\"decision_ttl_seconds\": 601"},
      {"\"min\": 1", "\"min\": 0"},
      {"\"verify-only\"", "\"verify-only \""},
      {"\"rule_id\": \"r1\",", "\"rule_id\": \"r1\", \"rule_name\": \"x\","},
      {"\"created_at\": \"2030-01-02T03:04:05Z\"", "\"created_at\": \"2030-01-02T03:04:06Z\""},
      {"\"signature\":", "\"expires_at\": \"2031-01-01T00:00:00Z\", \"signature\":"},
  };
  for (const auto& [from, to] : edits) {
    SCOPED_TRACE(to);
    auto result = verify(replace(file, from, to));
    // The loop stops at the first edit that still verifies, before error() is read on a success.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreError::Kind::SignatureVerification);
  }
}

}  // namespace
}  // namespace norvocore::policy
