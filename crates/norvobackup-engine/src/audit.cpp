/*
 * Builds the engine's two audit events. A finished backup run is attributed to the worker service
 * and targets its job; a restore attempt is attributed to the requesting user, or to an unknown
 * actor, and targets the snapshot's manifest. Both follow the same path: AuditEvent::create makes
 * the event from the actor, target, action name, result, category and time, and the tenant and
 * workspace are set on it afterwards.
 */
#include "norvobackup/engine/audit.hpp"

#include <utility>

namespace norvobackup::audit {

norvocore::AuditEvent run_completed(norvocore::ProductId product_id,
                                    const norvocore::TenantId& tenant_id,
                                    const norvocore::WorkspaceId& workspace_id,
                                    const BackupJobId& job_id, norvocore::AuditResult result,
                                    const norvocore::Timestamp& occurred_at) {
  norvocore::AuditActor actor{
      .actor_type = norvocore::AuditActorType::Service,
      .actor_id = "norvobackup-worker",
      .display_name_encrypted = std::nullopt,
  };
  norvocore::AuditTarget target{
      .target_type = "backup_job",
      .target_id = job_id.to_string(),
  };
  norvocore::AuditEvent event = norvocore::AuditEvent::create(
      std::move(product_id), std::move(actor), std::move(target), "backup.run.completed", result,
      norvocore::AuditCategory::Backup, occurred_at);
  // create takes no tenant or workspace, so they are set on the returned event before it is handed
  // back.
  event.tenant_id = tenant_id;
  event.workspace_id = workspace_id;
  return event;
}

norvocore::AuditEvent restore_attempt(norvocore::ProductId product_id,
                                      const norvocore::TenantId& tenant_id,
                                      const norvocore::WorkspaceId& workspace_id,
                                      const norvocore::BackupId& manifest_id,
                                      std::optional<std::string> actor_id,
                                      norvocore::AuditResult result,
                                      const norvocore::Timestamp& occurred_at) {
  // actor_type is read before actor_id is moved from, since designated initializers run in
  // declaration order. Without an id the actor is Unknown and its id stays empty.
  norvocore::AuditActor actor{
      .actor_type = actor_id ? norvocore::AuditActorType::User : norvocore::AuditActorType::Unknown,
      .actor_id = std::move(actor_id),
      .display_name_encrypted = std::nullopt,
  };
  norvocore::AuditTarget target{
      .target_type = "backup_snapshot",
      .target_id = manifest_id.to_string(),
  };
  norvocore::AuditEvent event = norvocore::AuditEvent::create(
      std::move(product_id), std::move(actor), std::move(target), "backup.restore.attempted",
      result, norvocore::AuditCategory::Restore, occurred_at);
  event.tenant_id = tenant_id;
  event.workspace_id = workspace_id;
  return event;
}

}  // namespace norvobackup::audit
