// Small builders for rulesets, rules and inputs in tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvocore/policy/eval.hpp"
#include "norvocore/policy/ruleset.hpp"

namespace norvocore::policy::testing {

// The default action of rule() and the action of restore_input. Its product matches ruleset()'s
// product, so default rules pass validation's product check.
inline constexpr std::string_view kRestore = "norvobackup:restore.execute";

// The parse result is dereferenced unchecked, so this is meant only for well-formed ids; product()
// does the same.
inline PolicyActionId action(std::string_view text) { return *PolicyActionId::from_str(text); }

inline ProductId product(std::string_view text) { return *ProductId::from(text); }

// Builds a rule with no name, no actor or resource type, and empty facts and context. By default
// its effect is Allow and its action is kRestore.
inline PolicyRule rule(std::string rule_id, Decision effect = Decision::Allow,
                       std::string_view action_text = kRestore) {
  return PolicyRule{.rule_id = std::move(rule_id),
                    .rule_name = std::nullopt,
                    .action = action(action_text),
                    .actor_type = std::nullopt,
                    .resource_type = std::nullopt,
                    .facts = {},
                    .context = {},
                    .effect = effect};
}

// Each call creates a new ruleset id. Product norvobackup and version 7 are fixed, and the ttl
// defaults to none, so the member is not written.
inline PolicyRuleset ruleset(std::vector<PolicyRule> rules,
                             std::optional<std::uint32_t> ttl = std::nullopt) {
  return PolicyRuleset{.ruleset_id = PolicyId::create(),
                       .product_id = product("norvobackup"),
                       .version = 7,
                       .rules = std::move(rules),
                       .decision_ttl_seconds = ttl};
}

// Each builder wraps one condition variant, for use as a facts or context value.
inline PolicyCondition equals(std::string v) { return {PolicyCondition::Equals{std::move(v)}}; }
inline PolicyCondition not_equals(std::string v) {
  return {PolicyCondition::NotEquals{std::move(v)}};
}
inline PolicyCondition one_of(std::vector<std::string> v) {
  return {PolicyCondition::OneOf{std::move(v)}};
}
inline PolicyCondition at_least(std::int64_t n) { return {PolicyCondition::AtLeast{n}}; }
inline PolicyCondition at_most(std::int64_t n) { return {PolicyCondition::AtMost{n}}; }
inline PolicyCondition in_range(std::int64_t lo, std::int64_t hi) {
  return {PolicyCondition::InRange{lo, hi}};
}
inline PolicyCondition present() { return {PolicyCondition::Present{}}; }
inline PolicyCondition absent() { return {PolicyCondition::Absent{}}; }

// The input the command line builds for a restore, at a fixed time.
inline PolicyInput restore_input(Timestamp at = *Timestamp::from_str("2030-01-02T03:04:05Z")) {
  // Fresh tenant and workspace ids, a User actor "cli-operator" and the restore action on snapshot
  // "snap-1".
  PolicyInput input = PolicyInput::create(
      TenantId::create(), WorkspaceId::create(), product("norvobackup"), "backup-snapshot",
      "snap-1", PolicyActorType::User, "cli-operator", std::string(kRestore), at);
  // Fact values are text even when boolean-like; "verify-only" is among the values the signed
  // file's one_of rule accepts.
  input.facts["restore_mode"] = "verify-only";
  input.facts["follow_chain"] = "false";
  return input;
}

}  // namespace norvocore::policy::testing
