// Policy ruleset documents and their structural validation.
//
// A `PolicyRuleset` is the operator's ordered list of rules for one product. Each `PolicyRule`
// names an action, optionally restricts the actor type and the resource type, puts conditions on
// named facts and context values of a request, and declares the effect of a decision it makes.
// A `PolicyCondition` is one test on one named value, kept in JSON as an object tagged by "op".
//
// `PolicyRuleset::validate` refuses documents that could never do their job; it reports the first
// fault in a fixed order as a `PolicyRulesetError`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "norvo/base/enum_table.hpp"
#include "norvo/base/result.hpp"
#include "norvo/json/json.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/policy/action.hpp"
#include "norvocore/policy/decision.hpp"

namespace norvocore::policy {

// The kinds of condition, by their "op" text, in the order reading errors list them.
enum class ConditionOp : std::uint8_t {
  Equals,
  NotEquals,
  OneOf,
  AtLeast,
  AtMost,
  InRange,
  Present,
  Absent,
};

constexpr auto enum_rows(ConditionOp) {
  using Row = norvo::EnumRow<ConditionOp>;
  return std::array{
      Row{ConditionOp::Equals, "equals", "", "Equals"},
      Row{ConditionOp::NotEquals, "not_equals", "", "NotEquals"},
      Row{ConditionOp::OneOf, "one_of", "", "OneOf"},
      Row{ConditionOp::AtLeast, "at_least", "", "AtLeast"},
      Row{ConditionOp::AtMost, "at_most", "", "AtMost"},
      Row{ConditionOp::InRange, "in_range", "", "InRange"},
      Row{ConditionOp::Present, "present", "", "Present"},
      Row{ConditionOp::Absent, "absent", "", "Absent"},
  };
}

// One test on the value a request gives for one key (or on its absence). Texts compare byte for
// byte; the numeric kinds hold only for canonical decimal 64-bit integers.
struct PolicyCondition {
  struct Equals {
    std::string value;
    friend bool operator==(const Equals&, const Equals&) = default;
  };
  struct NotEquals {
    std::string value;
    friend bool operator==(const NotEquals&, const NotEquals&) = default;
  };
  struct OneOf {
    std::vector<std::string> values;
    friend bool operator==(const OneOf&, const OneOf&) = default;
  };
  struct AtLeast {
    std::int64_t min = 0;
    friend bool operator==(const AtLeast&, const AtLeast&) = default;
  };
  struct AtMost {
    std::int64_t max = 0;
    friend bool operator==(const AtMost&, const AtMost&) = default;
  };
  struct InRange {
    std::int64_t min = 0;
    std::int64_t max = 0;
    friend bool operator==(const InRange&, const InRange&) = default;
  };
  struct Present {
    friend bool operator==(const Present&, const Present&) = default;
  };
  struct Absent {
    friend bool operator==(const Absent&, const Absent&) = default;
  };
  // Alternatives in the order of ConditionOp.
  using Kind = std::variant<Equals, NotEquals, OneOf, AtLeast, AtMost, InRange, Present, Absent>;

  Kind kind;

  ConditionOp op() const noexcept { return static_cast<ConditionOp>(kind.index()); }

  // Whether the condition holds for the request's value of its key (nothing when the request
  // has no entry for the key). Never fails: a non-numeric value makes a numeric test false.
  bool matches(std::optional<std::string_view> value) const;

  friend bool operator==(const PolicyCondition&, const PolicyCondition&) = default;
};

// The value of `text` when it is exactly how a signed 64-bit integer is written in decimal
// ('0', or an optional '-' then a digit 1-9 and more digits, within range); nothing otherwise.
std::optional<std::int64_t> parse_canonical_i64(std::string_view text) noexcept;

// Conditions keyed by the name of the fact or context value they test, in byte order of keys.
using ConditionMap = std::map<std::string, PolicyCondition>;

struct PolicyRule {
  std::string rule_id;
  std::optional<std::string> rule_name;
  PolicyActionId action;
  std::optional<PolicyActorType> actor_type;
  std::optional<std::string> resource_type;
  ConditionMap facts;
  ConditionMap context;
  Decision effect = Decision::Unknown;

  static constexpr std::string_view json_name = "PolicyRule";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("rule_id", &PolicyRule::rule_id),
        norvo::json::optional_field("rule_name", &PolicyRule::rule_name),
        norvo::json::field("action", &PolicyRule::action),
        norvo::json::optional_field("actor_type", &PolicyRule::actor_type),
        norvo::json::optional_field("resource_type", &PolicyRule::resource_type),
        norvo::json::optional_field("facts", &PolicyRule::facts),
        norvo::json::optional_field("context", &PolicyRule::context),
        norvo::json::field("effect", &PolicyRule::effect),
    };
  }
  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;
};

class PolicyRulesetError;

struct PolicyRuleset {
  PolicyId ruleset_id;
  ProductId product_id;
  std::uint64_t version = 0;
  std::vector<PolicyRule> rules;
  std::optional<std::uint32_t> decision_ttl_seconds;

  // The first structural fault of the document, in this order: a zero decision lifetime, then
  // for each rule in turn a blank rule id, a repeated rule id, an action of another product, the
  // effect `warn`, and its fact then context conditions (an empty `one_of`, an inverted range).
  norvo::Result<void, PolicyRulesetError> validate() const;
  // validate(), handing the ruleset back on success.
  static norvo::Result<PolicyRuleset, PolicyRulesetError> verify(PolicyRuleset ruleset);

  static constexpr std::string_view json_name = "PolicyRuleset";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("ruleset_id", &PolicyRuleset::ruleset_id),
        norvo::json::field("product_id", &PolicyRuleset::product_id),
        norvo::json::field("version", &PolicyRuleset::version),
        norvo::json::default_field("rules", &PolicyRuleset::rules),
        norvo::json::optional_field("decision_ttl_seconds", &PolicyRuleset::decision_ttl_seconds),
    };
  }
  friend bool operator==(const PolicyRuleset&, const PolicyRuleset&) = default;
};

// One structural fault of a ruleset. The error owns copies of the texts it shows.
class PolicyRulesetError {
 public:
  enum class Kind : std::uint8_t {
    EmptyRuleId,
    DuplicateRuleId,
    ForeignProductAction,
    EmptyOneOf,
    InvertedRange,
    WarnEffect,
    ZeroDecisionTtl,
  };

  static PolicyRulesetError empty_rule_id(std::uint64_t index);
  static PolicyRulesetError duplicate_rule_id(std::string rule_id);
  static PolicyRulesetError foreign_product_action(std::string rule_id, std::string action,
                                                   std::string product);
  static PolicyRulesetError empty_one_of(std::string rule_id, std::string key);
  static PolicyRulesetError inverted_range(std::string rule_id, std::string key, std::int64_t min,
                                           std::int64_t max);
  static PolicyRulesetError warn_effect(std::string rule_id, Decision effect);
  static PolicyRulesetError zero_decision_ttl();

  Kind kind() const noexcept { return kind_; }
  std::uint64_t index() const noexcept { return index_; }
  const std::string& rule_id() const noexcept { return rule_id_; }
  const std::string& key() const noexcept { return key_; }
  const std::string& action() const noexcept { return action_; }
  const std::string& product() const noexcept { return product_; }
  std::int64_t min() const noexcept { return min_; }
  std::int64_t max() const noexcept { return max_; }
  Decision effect() const noexcept { return effect_; }

  // The fault in words; rule ids and keys are shown quoted, the effect by its message form.
  std::string message() const;

  friend bool operator==(const PolicyRulesetError&, const PolicyRulesetError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PolicyRulesetError& e) {
    return os << e.message();
  }

 private:
  explicit PolicyRulesetError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t index_ = 0;
  std::string rule_id_;
  std::string key_;
  std::string action_;
  std::string product_;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  Decision effect_ = Decision::Warn;
};

}  // namespace norvocore::policy

// PolicyCondition is read from an object tagged by "op" (the tag may stand anywhere) or from an
// array whose first element is the "op" text, and written as an object with "op" first.
template <>
struct norvo::json::Codec<norvocore::policy::PolicyCondition> {
  static norvo::Result<norvocore::policy::PolicyCondition, Error> read(Reader& r);
  static void write(Writer& w, const norvocore::policy::PolicyCondition& c);
};
