// Backup runs: one execution of a job and where it stands.
#pragma once

#include <array>
#include <cstdint>

#include "norvo/base/enum_table.hpp"

namespace norvobackup {

// Where a backup run stands. A run is made Queued and the backup run moves it to Succeeded; the
// other statuses are part of the stored format and read back unchanged. No display name.
enum class BackupRunStatus : std::uint8_t {
  Queued,
  Running,
  Succeeded,
  Failed,
  Cancelled,
  BlockedByPolicy,
  VerificationFailed,
};

constexpr auto enum_rows(BackupRunStatus) {
  using R = norvo::EnumRow<BackupRunStatus>;
  return std::array{
      R{BackupRunStatus::Queued, "queued", "", ""},
      R{BackupRunStatus::Running, "running", "", ""},
      R{BackupRunStatus::Succeeded, "succeeded", "", ""},
      R{BackupRunStatus::Failed, "failed", "", ""},
      R{BackupRunStatus::Cancelled, "cancelled", "", ""},
      R{BackupRunStatus::BlockedByPolicy, "blocked_by_policy", "", ""},
      R{BackupRunStatus::VerificationFailed, "verification_failed", "", ""},
  };
}

}  // namespace norvobackup
