// The audit event of a restore attempt: which snapshot, who asked, and how the attempt ended.
// Only built here; the control plane prints it.
#pragma once

#include <optional>
#include <string>

#include "norvocore/audit/audit.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"

namespace norvobackup::audit {

// An event of category restore and action "backup.restore.attempted" on the target
// "backup_snapshot" named by `manifest_id`, carrying the tenant and workspace. With an actor id
// the actor is a user of that id; without one it is of unknown type.
norvocore::AuditEvent restore_attempt(norvocore::ProductId product_id,
                                      const norvocore::TenantId& tenant_id,
                                      const norvocore::WorkspaceId& workspace_id,
                                      const norvocore::BackupId& manifest_id,
                                      std::optional<std::string> actor_id,
                                      norvocore::AuditResult result,
                                      const norvocore::Timestamp& occurred_at);

}  // namespace norvobackup::audit
