/*
 * Builds a restore's policy request: the action id norvobackup:restore.execute, the facts a
 * ruleset can match on (taken from the snapshot, the mode and the chain flag), and the evaluator
 * input that joins them. restore_policy_input takes its product and canonical action text from the
 * action that restore_action_id returns, so that action is made first. Booleans become the strings
 * "true" or "false".
 */
#include "commands/restore_policy.hpp"

#include <array>
#include <map>

#include "norvo/base/enum_table.hpp"

namespace norvobackup::cli {

// Both the slug and the action id can fail to build; each error's message becomes this call's
// error string.
norvo::Result<norvocore::policy::PolicyActionId, std::string> restore_action_id() {
  auto product = norvocore::Slug::from("norvobackup");
  if (!product) return norvo::fail(product.error().message());
  constexpr std::array<std::string_view, 2> kSegments{"restore", "execute"};
  auto action = norvocore::policy::PolicyActionId::create(std::move(*product), kSegments);
  if (!action) return norvo::fail(action.error().message());
  return std::move(*action);
}

RestoreFacts restore_facts(norvocore::TenantId tenant_id, norvocore::WorkspaceId workspace_id,
                           const BackupSnapshot& snapshot, RestoreMode mode, bool follow_chain) {
  return RestoreFacts{std::string(norvo::cli_name(mode)),
                      std::string(norvo::file_name(snapshot.retention_class)),
                      tenant_id,
                      workspace_id,
                      follow_chain,
                      snapshot.legal_hold};
}

norvocore::policy::PolicyInput restore_policy_input(const RestoreFacts& facts,
                                                    std::string_view resource_id,
                                                    const norvocore::policy::PolicyActionId& action,
                                                    const norvocore::Timestamp& requested_at) {
  auto input = norvocore::policy::PolicyInput::create(
      facts.tenant_id, facts.workspace_id, norvocore::ProductId(action.product()),
      "backup-snapshot", resource_id, norvocore::policy::PolicyActorType::User, "cli-operator",
      action.canonical(), requested_at);
  // The facts are gathered in a std::map first, so they go into the input in key order:
  // follow_chain, legal_hold, restore_mode, retention_class. insert_or_assign replaces a fact of
  // the same key instead of keeping it.
  std::map<std::string, std::string> entries;
  entries.emplace("restore_mode", facts.restore_mode);
  entries.emplace("follow_chain", facts.follow_chain ? "true" : "false");
  entries.emplace("retention_class", facts.retention_class);
  entries.emplace("legal_hold", facts.legal_hold ? "true" : "false");
  for (auto& [key, value] : entries) input.facts.insert_or_assign(key, std::move(value));
  return input;
}

}  // namespace norvobackup::cli
