// Evaluation of a request against a ruleset, and the authorisation check on the decision.
//
// `evaluate` answers one `PolicyInput` for one action with a `PolicyDecision`: the effect of the
// first rule that governs the request, or `not_applicable`. The decision is bound to the request
// by the BLAKE3 hash of the input's canonical JSON and lives for the ruleset's decision lifetime.
// `PolicyDecision::authorises` later confirms that a decision permits exactly that request at a
// given time. Nothing here reads a clock: the caller passes the time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/json/json.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/hash.hpp"
#include "norvocore/error/error.hpp"
#include "norvocore/policy/action.hpp"
#include "norvocore/policy/decision.hpp"
#include "norvocore/policy/ruleset.hpp"

namespace norvocore::policy {

// The description of one request. Never stored: its JSON form (all twelve members, empty maps
// as empty objects) exists only to be hashed.
struct PolicyInput {
  TenantId tenant_id;
  WorkspaceId workspace_id;
  ProductId product_id;
  std::string resource_type;
  std::string resource_id;
  PolicyActorType actor_type = PolicyActorType::Unknown;
  std::string actor_id;
  // The canonical text of the action asked for.
  std::string action;
  std::map<std::string, std::string> facts;
  std::map<std::string, std::string> context;
  Timestamp requested_at;
  std::uint16_t schema_version = 1;

  // An input with no facts or context and schema version 1. Callers then add facts and context
  // entries (a repeated key replaces the earlier value).
  static PolicyInput create(TenantId tenant_id, WorkspaceId workspace_id, ProductId product_id,
                            std::string_view resource_type, std::string_view resource_id,
                            PolicyActorType actor_type, std::string_view actor_id,
                            std::string action, Timestamp requested_at);

  // The BLAKE3 hash of the input's canonical JSON; fails only when canonical JSON refuses the
  // input (two keys equal after composition).
  norvo::Result<ContentHash, CoreError> hash() const;

  static constexpr std::string_view json_name = "PolicyInput";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("tenant_id", &PolicyInput::tenant_id),
        norvo::json::field("workspace_id", &PolicyInput::workspace_id),
        norvo::json::field("product_id", &PolicyInput::product_id),
        norvo::json::field("resource_type", &PolicyInput::resource_type),
        norvo::json::field("resource_id", &PolicyInput::resource_id),
        norvo::json::field("actor_type", &PolicyInput::actor_type),
        norvo::json::field("actor_id", &PolicyInput::actor_id),
        norvo::json::field("action", &PolicyInput::action),
        norvo::json::field("facts", &PolicyInput::facts),
        norvo::json::field("context", &PolicyInput::context),
        norvo::json::field("requested_at", &PolicyInput::requested_at),
        norvo::json::field("schema_version", &PolicyInput::schema_version),
    };
  }
};

// The rule that decided, copied from the ruleset.
struct MatchedRule {
  std::string rule_id;
  std::optional<std::string> rule_name;
  Decision effect = Decision::Unknown;

  friend bool operator==(const MatchedRule&, const MatchedRule&) = default;
};

// The answer to one request. Never stored.
struct PolicyDecision {
  DecisionId decision_id;
  Decision effect = Decision::Unknown;
  PolicySeverity severity = PolicySeverity::Info;
  std::string reason;
  PolicyId ruleset_id;
  std::uint64_t ruleset_version = 0;
  ContentHash input_hash;
  Timestamp issued_at;
  std::optional<Timestamp> expires_at;
  std::vector<MatchedRule> matched_rules;

  // A decision with a fresh id, the severity of `effect`, no expiry and no matched rules.
  static PolicyDecision create(PolicyId ruleset_id, std::uint64_t ruleset_version, Decision effect,
                               std::string reason, ContentHash input_hash, Timestamp issued_at);
  // The decision with `rules` in place of its matched rules.
  static PolicyDecision with_matched_rules(PolicyDecision decision, std::vector<MatchedRule> rules);

  // Whether the decision permits `input` at `now`: its effect is allow or warn, it has not
  // expired (an expiry equal to `now` still permits), and it was issued for exactly this input
  // (hashes compared in constant time). Fails only when the input cannot be made canonical,
  // which is looked at after the effect and the expiry.
  norvo::Result<bool, CoreError> authorises(const PolicyInput& input, Timestamp now) const;
};

// Evaluates `input`, which asks for `action`, against `ruleset` at `now`. Refuses an input whose
// action text is not the canonical text of `action`, then one of another product than the
// ruleset's; the first rule in order that matches decides. The ruleset is evaluated as written,
// without structural validation.
norvo::Result<PolicyDecision, CoreError> evaluate(const PolicyRuleset& ruleset,
                                                  const PolicyInput& input,
                                                  const PolicyActionId& action, Timestamp now);

// Whether `rule` governs the request for `action`: the same action, then the actor type and
// resource type when the rule names them, then every fact and context condition in key order.
bool rule_matches(const PolicyRule& rule, const PolicyInput& input, const PolicyActionId& action);

}  // namespace norvocore::policy
