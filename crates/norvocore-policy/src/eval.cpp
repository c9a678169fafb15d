/*
 * Matches a policy request against a ruleset and issues a decision bound to the request's content
 * hash. evaluate first checks that the input names the same action and product as the call, then
 * hashes the canonical input. It walks the rules in order and lets the first that matches decide,
 * where matching means rule_matches and then conditions_hold over facts and context. With no match
 * the decision is NotApplicable. Each decision carries the ruleset id and version, plus an expiry
 * when the ruleset sets one; authorises later checks a decision against an input by effect, expiry
 * and hash.
 */
#include "norvocore/policy/eval.hpp"

#include <fmt/format.h>

#include <span>

#include "norvo/base/byte_view.hpp"
#include "norvo/text/debug_str.hpp"
#include "norvocore/crypto/canonical.hpp"

namespace norvocore::policy {
namespace {

using norvo::text::debug_str;

// Every condition of `conditions` holds for the request's `values`, taken in key order; each is
// given exactly the value of its own key, or none.
bool conditions_hold(const ConditionMap& conditions,
                     const std::map<std::string, std::string>& values) {
  // Iterates the rule's conditions, not the request's values, so extra request keys are ignored. A
  // key the request lacks is handed nullopt, and an empty condition map always holds.
  for (const auto& [key, condition] : conditions) {
    const auto it = values.find(key);
    const std::optional<std::string_view> value =
        it == values.end() ? std::nullopt : std::optional<std::string_view>(it->second);
    if (!condition.matches(value)) return false;
  }
  return true;
}

}  // namespace

PolicyInput PolicyInput::create(TenantId tenant_id, WorkspaceId workspace_id, ProductId product_id,
                                std::string_view resource_type, std::string_view resource_id,
                                PolicyActorType actor_type, std::string_view actor_id,
                                std::string action, Timestamp requested_at) {
  // schema_version starts at 1 and facts and context start empty. hash() covers the whole input,
  // so those maps must be filled before hashing.
  return PolicyInput{
      .tenant_id = tenant_id,
      .workspace_id = workspace_id,
      .product_id = std::move(product_id),
      .resource_type = std::string(resource_type),
      .resource_id = std::string(resource_id),
      .actor_type = actor_type,
      .actor_id = std::string(actor_id),
      .action = std::move(action),
      .facts = {},
      .context = {},
      .requested_at = requested_at,
      .schema_version = 1,
  };
}

norvo::Result<ContentHash, CoreError> PolicyInput::hash() const {
  // The hash covers the canonical bytes of every field, maps included, so any change gives a
  // different hash. A failure of the canonical encoding is passed on.
  NORVO_ASSIGN_OR_RETURN(std::string bytes, canonical_bytes(*this));
  return blake3_hash(norvo::byte_view(bytes));
}

PolicyDecision PolicyDecision::create(PolicyId ruleset_id, std::uint64_t ruleset_version,
                                      Decision effect, std::string reason, ContentHash input_hash,
                                      Timestamp issued_at) {
  // Each call draws a fresh decision id. Expiry and matched rules are left for the caller to set.
  return PolicyDecision{
      .decision_id = DecisionId::create(),
      .effect = effect,
      .severity = severity_for(effect),
      .reason = std::move(reason),
      .ruleset_id = ruleset_id,
      .ruleset_version = ruleset_version,
      .input_hash = input_hash,
      .issued_at = issued_at,
      .expires_at = std::nullopt,
      .matched_rules = {},
  };
}

PolicyDecision PolicyDecision::with_matched_rules(PolicyDecision decision,
                                                  std::vector<MatchedRule> rules) {
  decision.matched_rules = std::move(rules);
  return decision;
}

norvo::Result<bool, CoreError> PolicyDecision::authorises(const PolicyInput& input,
                                                          Timestamp now) const {
  // Any effect other than Allow or Warn returns false before any hashing.
  if (effect != Decision::Allow && effect != Decision::Warn) return false;
  // A decision without expires_at does not expire here. Only a now after expires_at is refused.
  if (expires_at && now.is_after(*expires_at)) return false;
  NORVO_ASSIGN_OR_RETURN(ContentHash hash, input.hash());
  // Recomputes the input hash and compares it in constant time with the one bound at issue, so the
  // decision authorises only the exact input it was made for.
  return hash.ct_eq(input_hash);
}

bool rule_matches(const PolicyRule& rule, const PolicyInput& input, const PolicyActionId& action) {
  // An unset actor_type or resource_type in the rule matches any request value.
  if (!(rule.action == action)) return false;
  if (rule.actor_type && *rule.actor_type != input.actor_type) return false;
  if (rule.resource_type && *rule.resource_type != input.resource_type) return false;
  return conditions_hold(rule.facts, input.facts) && conditions_hold(rule.context, input.context);
}

norvo::Result<PolicyDecision, CoreError> evaluate(const PolicyRuleset& ruleset,
                                                  const PolicyInput& input,
                                                  const PolicyActionId& action, Timestamp now) {
  // The input must hold the action in exactly its canonical text, for example "p:a.b".
  const std::string canonical = action.canonical();
  if (input.action != canonical) {
    return norvo::fail(CoreError::validation(fmt::format(
        "policy input action {} does not match the action being evaluated ({}) \u2014 a decision "
        "must not take its effect from one action while its input_hash binds another",
        debug_str(input.action), debug_str(canonical))));
  }
  const std::string& product = ruleset.product_id.as_str();
  if (input.product_id.as_str() != product) {
    return norvo::fail(CoreError::validation(fmt::format(
        "policy input belongs to product {} but this ruleset governs {} \u2014 refusing to issue "
        "a decision bound to an input from a different product",
        input.product_id.as_str(), product)));
  }
  // Hashed only after both checks pass, so every decision below binds an input of this action and
  // product.
  NORVO_ASSIGN_OR_RETURN(ContentHash input_hash, input.hash());

  const std::string ruleset_id = ruleset.ruleset_id.to_string();
  auto decide = [&](Decision effect, std::string reason) {
    PolicyDecision decision = PolicyDecision::create(ruleset.ruleset_id, ruleset.version, effect,
                                                     std::move(reason), input_hash, now);
    // For example, a TTL of 300 with now T gives an expiry of T plus 300 seconds. The addition
    // saturates instead of overflowing.
    if (ruleset.decision_ttl_seconds) {
      decision.expires_at =
          now.saturating_add_seconds(static_cast<std::int64_t>(*ruleset.decision_ttl_seconds));
    }
    return decision;
  };

  // When the action belongs to another product than the ruleset's, the decision is NotApplicable
  // without trying any rule, yet it is still bound to the input hash.
  if (action.product().as_str() != product) {
    return decide(
        Decision::NotApplicable,
        fmt::format("action {} belongs to product {}, not this ruleset's product {} "
                    "(ruleset {} v{}) \u2014 no rule in it could ever govern this action",
                    canonical, action.product().as_str(), product, ruleset_id, ruleset.version));
  }
  // First match wins, so rule order is priority. Only that one rule is recorded in matched_rules.
  for (const PolicyRule& rule : ruleset.rules) {
    if (!rule_matches(rule, input, action)) continue;
    PolicyDecision decision =
        decide(rule.effect,
               fmt::format("matched rule {} ({}) in ruleset {} v{} for action {}",
                           debug_str(rule.rule_id), rule.rule_name ? *rule.rule_name : "unnamed",
                           ruleset_id, ruleset.version, canonical));
    return PolicyDecision::with_matched_rules(
        std::move(decision), {MatchedRule{rule.rule_id, rule.rule_name, rule.effect}});
  }
  return decide(Decision::NotApplicable,
                fmt::format("no rule in ruleset {} v{} matched action {} for this input",
                            ruleset_id, ruleset.version, canonical));
}

}  // namespace norvocore::policy
