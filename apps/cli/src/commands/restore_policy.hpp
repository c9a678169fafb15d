// The policy request of a restore: the action, the facts a ruleset can match on, and the input
// handed to the evaluator. Nothing here reads the clock or a file.
#pragma once

#include <string>
#include <string_view>

#include "norvo/base/result.hpp"
#include "norvobackup/contracts/restore_mode.hpp"
#include "norvobackup/contracts/snapshot.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/policy/action.hpp"
#include "norvocore/policy/eval.hpp"

namespace norvobackup::cli {

// What a restore request states about itself besides the action, actor and resource.
struct RestoreFacts {
  std::string restore_mode;     // the mode's command-line name, such as "verify-only"
  std::string retention_class;  // the snapshot's class in snake case
  norvocore::TenantId tenant_id;
  norvocore::WorkspaceId workspace_id;
  bool follow_chain = false;
  bool legal_hold = false;  // the snapshot's own flag, never a command-line value
};

// `norvobackup:restore.execute`.
norvo::Result<norvocore::policy::PolicyActionId, std::string> restore_action_id();

RestoreFacts restore_facts(norvocore::TenantId tenant_id, norvocore::WorkspaceId workspace_id,
                           const BackupSnapshot& snapshot, RestoreMode mode, bool follow_chain);

// The evaluator's input: resource type "backup-snapshot", actor "cli-operator" of type user,
// the four facts "follow_chain", "legal_hold", "restore_mode", "retention_class", no context.
norvocore::policy::PolicyInput restore_policy_input(const RestoreFacts& facts,
                                                    std::string_view resource_id,
                                                    const norvocore::policy::PolicyActionId& action,
                                                    const norvocore::Timestamp& requested_at);

}  // namespace norvobackup::cli
