// Backup snapshots: the restorable result of one run, known by its manifest id.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>

#include "norvo/json/codec.hpp"
#include "norvobackup/contracts/ids.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/retention/retention.hpp"

namespace norvobackup {

// A snapshot. Retention windows count from created_at; a legal hold blocks expiry; a snapshot
// with deleted_at is never restored, and deleted_at is never cleared.
struct BackupSnapshot {
  norvocore::BackupId manifest_id;
  BackupJobId job_id;
  BackupRunId run_id;
  norvocore::RetentionClass retention_class = norvocore::RetentionClass::Operational;
  norvocore::Timestamp created_at;
  bool legal_hold = false;
  std::optional<norvocore::Timestamp> deleted_at;

  static constexpr std::string_view json_name = "BackupSnapshot";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("manifest_id", &BackupSnapshot::manifest_id),
        norvo::json::field("job_id", &BackupSnapshot::job_id),
        norvo::json::field("run_id", &BackupSnapshot::run_id),
        norvo::json::field("retention_class", &BackupSnapshot::retention_class),
        norvo::json::field("created_at", &BackupSnapshot::created_at),
        norvo::json::field("legal_hold", &BackupSnapshot::legal_hold),
        norvo::json::optional_field("deleted_at", &BackupSnapshot::deleted_at),
    };
  }

  friend bool operator==(const BackupSnapshot&, const BackupSnapshot&) = default;
};

}  // namespace norvobackup
