// Backup jobs: what kind of backup goes to which target, under which retention class.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>

#include "norvo/json/codec.hpp"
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

  static constexpr std::string_view json_name = "BackupJob";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("id", &BackupJob::id),
        norvo::json::field("tenant_id", &BackupJob::tenant_id),
        norvo::json::field("workspace_id", &BackupJob::workspace_id),
        norvo::json::field("name", &BackupJob::name),
        norvo::json::field("target_id", &BackupJob::target_id),
        norvo::json::field("backup_type", &BackupJob::backup_type),
        norvo::json::field("retention_class", &BackupJob::retention_class),
        norvo::json::field("enabled", &BackupJob::enabled),
        norvo::json::field("created_at", &BackupJob::created_at),
        norvo::json::optional_field("disabled_at", &BackupJob::disabled_at),
    };
  }

  friend bool operator==(const BackupJob&, const BackupJob&) = default;
};

}  // namespace norvobackup
