// Backup jobs: what kind of backup goes to which target, under which retention class.
#pragma once

#include <optional>

#include "norvobackup/contracts/ids.hpp"
#include "norvocore/backup/backup_type.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/retention/retention.hpp"

namespace norvobackup {

// A backup job. Its runs give their manifests, objects and snapshots the job's tenant,
// workspace and retention class. Kept in the control plane's state file.
struct BackupJob {
  BackupJobId id;
  norvocore::TenantId tenant_id;
  norvocore::WorkspaceId workspace_id;
  norvocore::Slug name;
  BackupTargetId target_id;
  norvocore::BackupType backup_type = norvocore::BackupType::Full;
  norvocore::RetentionClass retention_class = norvocore::RetentionClass::Operational;
  // A run of a job that is not enabled is refused.
  bool enabled = true;
  norvocore::Timestamp created_at;
  // When the job was last disabled; absent while it is enabled.
  std::optional<norvocore::Timestamp> disabled_at;

  // An enabled job with a fresh id and no disabled_at.
  static BackupJob create(norvocore::TenantId tenant_id, norvocore::WorkspaceId workspace_id,
                          norvocore::Slug name, BackupTargetId target_id,
                          norvocore::BackupType backup_type,
                          norvocore::RetentionClass retention_class,
                          norvocore::Timestamp created_at);

  friend bool operator==(const BackupJob&, const BackupJob&) = default;
};

}  // namespace norvobackup
