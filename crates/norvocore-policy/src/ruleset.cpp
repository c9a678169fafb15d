/*
 * Checks policy rulesets for structural faults and tests single conditions against an optional
 * text value. PolicyRuleset::validate walks the rules in index order and stops at the first fault,
 * returning a PolicyRulesetError built by one of the named factories. verify wraps validate so a
 * caller gets the ruleset back only when it passes. PolicyCondition::matches dispatches on the
 * condition's variant through HoldsVisitor, which fails every test on a missing value except
 * Absent and reads numbers only through parse_canonical_i64. Each error stores only the fields its
 * kind needs, and message() renders them with rule ids and keys passed through debug_str.
 */
#include "norvocore/policy/ruleset.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_set>

#include "norvo/text/debug_str.hpp"
#include "norvo/text/utf8.hpp"

namespace norvocore::policy {
namespace {

using norvo::text::debug_str;

// The Unicode White_Space characters.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when `text` holds nothing but Unicode white space (the empty text included).
bool is_blank(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    // decode_utf8 yields an optional code point and the byte count to step over. An empty code
    // point marks bytes that do not decode, and such text counts as not blank.
    const auto [cp, len] = norvo::text::decode_utf8(text, i);
    if (!cp || !is_white_space(*cp)) return false;
    i += len;
  }
  return true;
}

norvo::Result<void, PolicyRulesetError> validate_conditions(const std::string& rule_id,
                                                            const ConditionMap& conditions) {
  // Only OneOf and InRange can be unsatisfiable on their face, so every other kind passes. The
  // first offending key ends the scan, and the error names both the rule and the key.
  for (const auto& [key, condition] : conditions) {
    if (const auto* one_of = std::get_if<PolicyCondition::OneOf>(&condition.kind)) {
      if (one_of->values.empty()) {
        return norvo::fail(PolicyRulesetError::empty_one_of(rule_id, key));
      }
    } else if (const auto* range = std::get_if<PolicyCondition::InRange>(&condition.kind)) {
      // Equal bounds are allowed, so in_range(5, 5) still matches "5". Only min above max, such as
      // 3 and 1, is refused.
      if (range->min > range->max) {
        return norvo::fail(
            PolicyRulesetError::inverted_range(rule_id, key, range->min, range->max));
      }
    }
  }
  return {};
}

// Holds the value found for one key, or nullopt when the input lacks that key. An empty string
// counts as a present value.
struct HoldsVisitor {
  std::optional<std::string_view> value;

  // A missing value neither equals nor differs, so NotEquals("a") on a missing key is false.
  bool operator()(const PolicyCondition::Equals& c) const { return value && *value == c.value; }
  bool operator()(const PolicyCondition::NotEquals& c) const { return value && *value != c.value; }
  bool operator()(const PolicyCondition::OneOf& c) const {
    // Exact byte comparison with no case folding or trimming, so "a " misses {"a", "b"}.
    return value && std::find(c.values.begin(), c.values.end(), *value) != c.values.end();
  }
  bool operator()(const PolicyCondition::AtLeast& c) const {
    // Numeric tests fail both for a missing value and for text not in canonical form, so "010" or
    // "+10" never satisfies AtLeast(10).
    const auto n = number();
    return n && *n >= c.min;
  }
  bool operator()(const PolicyCondition::AtMost& c) const {
    const auto n = number();
    return n && *n <= c.max;
  }
  bool operator()(const PolicyCondition::InRange& c) const {
    const auto n = number();
    // With an inverted range no number satisfies both comparisons, so such a condition never
    // matches at evaluation.
    return n && c.min <= *n && *n <= c.max;
  }
  bool operator()(const PolicyCondition::Present&) const { return value.has_value(); }
  bool operator()(const PolicyCondition::Absent&) const { return !value.has_value(); }

  std::optional<std::int64_t> number() const {
    if (!value) return std::nullopt;
    return parse_canonical_i64(*value);
  }
};

}  // namespace

std::optional<std::int64_t> parse_canonical_i64(std::string_view text) noexcept {
  // The shape first: '0', or an optional '-' then a non-zero digit and further digits. That
  // leaves out '+', leading zeros, '-0', blanks and anything that is not a digit.
  std::string_view digits = text;
  // Only one leading minus is stripped. With "--5" the remaining digits are "-5", which then fails
  // the digit check.
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // A leading zero is rejected unless the whole text is exactly "0". "05" fails on size, and "-0"
  // has digits "0" of size 1 but a text of size 2, so it fails the second test.
  if (digits.front() == '0' && (digits.size() > 1 || digits.size() != text.size())) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // Parsing starts again from the full text so that from_chars sees the minus sign. That is how
  // "-9223372036854775808" fits even though its magnitude alone would not.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports an error for values beyond int64, such as "9223372036854775808". The end
  // check also requires the whole text to be consumed.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // out of range
  return value;
}

bool PolicyCondition::matches(std::optional<std::string_view> value) const {
  return std::visit(HoldsVisitor{value}, kind);
}

norvo::Result<void, PolicyRulesetError> PolicyRuleset::validate() const {
  // The lifetime is checked before any rule, so a zero TTL is reported even when the rules are
  // also faulty.
  if (decision_ttl_seconds == 0u) return norvo::fail(PolicyRulesetError::zero_decision_ttl());
  // The set holds views into each rule's rule_id. These stay valid because rules is not changed
  // during the loop. Duplicates are found by exact bytes.
  std::unordered_set<std::string_view> seen;
  seen.reserve(rules.size());
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const PolicyRule& rule = rules[index];
    // Blankness is tested before uniqueness, so a second whitespace-only id is reported by its
    // index as empty, not as a duplicate.
    if (is_blank(rule.rule_id)) return norvo::fail(PolicyRulesetError::empty_rule_id(index));
    if (!seen.insert(rule.rule_id).second) {
      return norvo::fail(PolicyRulesetError::duplicate_rule_id(rule.rule_id));
    }
    // Compares the product text of the rule's action with the ruleset's own product.
    if (rule.action.product().as_str() != product_id.as_str()) {
      return norvo::fail(PolicyRulesetError::foreign_product_action(
          rule.rule_id, rule.action.canonical(), product_id.as_str()));
    }
    if (rule.effect == Decision::Warn) {
      return norvo::fail(PolicyRulesetError::warn_effect(rule.rule_id, rule.effect));
    }
    // Facts are checked before context, and NORVO_TRY passes on the first failure from either map
    // unchanged.
    NORVO_TRY(validate_conditions(rule.rule_id, rule.facts));
    NORVO_TRY(validate_conditions(rule.rule_id, rule.context));
  }
  return {};
}

// Takes the ruleset by value so a caller can move it in and receive it back only once it
// validates.
norvo::Result<PolicyRuleset, PolicyRulesetError> PolicyRuleset::verify(PolicyRuleset ruleset) {
  NORVO_TRY(ruleset.validate());
  return ruleset;
}

// ---- Errors ------------------------------------------------------------------------------

PolicyRulesetError PolicyRulesetError::empty_rule_id(std::uint64_t index) {
  // Each factory sets only the members that message() reads for its kind, and the rest keep their
  // defaults.
  PolicyRulesetError e(Kind::EmptyRuleId);
  e.index_ = index;
  return e;
}

PolicyRulesetError PolicyRulesetError::duplicate_rule_id(std::string rule_id) {
  PolicyRulesetError e(Kind::DuplicateRuleId);
  e.rule_id_ = std::move(rule_id);
  return e;
}

PolicyRulesetError PolicyRulesetError::foreign_product_action(std::string rule_id,
                                                              std::string action,
                                                              std::string product) {
  PolicyRulesetError e(Kind::ForeignProductAction);
  e.rule_id_ = std::move(rule_id);
  e.action_ = std::move(action);
  e.product_ = std::move(product);
  return e;
}

PolicyRulesetError PolicyRulesetError::empty_one_of(std::string rule_id, std::string key) {
  PolicyRulesetError e(Kind::EmptyOneOf);
  e.rule_id_ = std::move(rule_id);
  e.key_ = std::move(key);
  return e;
}

PolicyRulesetError PolicyRulesetError::inverted_range(std::string rule_id, std::string key,
                                                      std::int64_t min, std::int64_t max) {
  PolicyRulesetError e(Kind::InvertedRange);
  e.rule_id_ = std::move(rule_id);
  e.key_ = std::move(key);
  e.min_ = min;
  e.max_ = max;
  return e;
}

PolicyRulesetError PolicyRulesetError::warn_effect(std::string rule_id, Decision effect) {
  PolicyRulesetError e(Kind::WarnEffect);
  e.rule_id_ = std::move(rule_id);
  e.effect_ = effect;
  return e;
}

PolicyRulesetError PolicyRulesetError::zero_decision_ttl() {
  return PolicyRulesetError(Kind::ZeroDecisionTtl);
}

std::string PolicyRulesetError::message() const {
  switch (kind_) {
    case Kind::EmptyRuleId:
      return fmt::format("rule at index {} has an empty rule_id", index_);
    case Kind::DuplicateRuleId:
      // Rule ids and keys go through debug_str, while the action and product are printed as they
      // are.
      return fmt::format("duplicate rule_id {} \u2014 rule ids must be unique within a ruleset",
                         debug_str(rule_id_));
    case Kind::ForeignProductAction:
      return fmt::format(
          "rule {} targets action {}, whose product does not match this ruleset's own product {} "
          "\u2014 a ruleset must not govern another product's actions",
          debug_str(rule_id_), action_, product_);
    case Kind::EmptyOneOf:
      return fmt::format(
          "rule {} has an empty `one_of` condition on key {}, which could never match anything",
          debug_str(rule_id_), debug_str(key_));
    case Kind::InvertedRange:
      return fmt::format(
          "rule {} has an inverted range on key {}: min {} > max {}, so it could never match "
          "anything",
          debug_str(rule_id_), debug_str(key_), min_, max_);
    case Kind::WarnEffect:
      return fmt::format(
          "rule {} declares effect {}, which permits the action without reading as a grant "
          "\u2014 a rule that grants must use `allow`, so a ruleset cannot express permission in "
          "a form a reviewer would read as a warning",
          debug_str(rule_id_), message_form(effect_));
    case Kind::ZeroDecisionTtl:
      return "ruleset sets decision_ttl_seconds to 0, so every decision would expire the moment "
             "it was issued \u2014 omit the field to mean \"no expiry\"";
  }
  // Reached only for a kind_ value outside the listed cases, which yields an empty message.
  return {};
}

}  // namespace norvocore::policy
