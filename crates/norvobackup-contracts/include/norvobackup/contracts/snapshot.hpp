// Backup snapshots: the restorable result of one run, known by its manifest id.
#pragma once

#include <optional>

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

  friend bool operator==(const BackupSnapshot&, const BackupSnapshot&) = default;
};

}  // namespace norvobackup
