// The audit events of the engine's two roads: a backup run of a job, and a restore attempt of a
// snapshot. Only built here, with the time the caller passes in; the control plane prints them.
#pragma once

#include <optional>
#include <string>

#include "norvobackup/contracts/ids.hpp"
#include "norvocore/audit/audit.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"

namespace norvobackup::audit {

// An event of category backup and action "backup.run.completed" on the target "backup_job"
// named by `job_id`, carrying the tenant and workspace. The actor is the worker service
// "norvobackup-worker".
norvocore::AuditEvent run_completed(norvocore::ProductId product_id,
                                    const norvocore::TenantId& tenant_id,
                                    const norvocore::WorkspaceId& workspace_id,
                                    const BackupJobId& job_id, norvocore::AuditResult result,
                                    const norvocore::Timestamp& occurred_at);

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
