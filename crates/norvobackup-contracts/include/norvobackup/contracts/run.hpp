// Backup runs: one execution of a job and where it stands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "norvo/base/enum_table.hpp"
#include "norvo/json/codec.hpp"
#include "norvobackup/contracts/ids.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"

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

// One execution of a job. A run holds completed_at and manifest_id exactly when it succeeded.
struct BackupRun {
  BackupRunId id;
  BackupJobId job_id;
  BackupTargetId target_id;
  BackupRunStatus status = BackupRunStatus::Queued;
  // When the run was queued.
  norvocore::Timestamp started_at;
  std::optional<norvocore::Timestamp> completed_at;
  // Sum of the recorded sizes (payload ciphertext lengths) of the run's objects.
  std::uint64_t bytes_written = 0;
  // Number of objects the run wrote.
  std::uint32_t chunks_written = 0;
  std::optional<norvocore::BackupId> manifest_id;
  // An error text of a failed run in redacted form; kept as read.
  std::optional<std::string> redacted_error;

  // A queued run with a fresh id and nothing written yet.
  static BackupRun queued(BackupJobId job_id, BackupTargetId target_id,
                          norvocore::Timestamp started_at);

  static constexpr std::string_view json_name = "BackupRun";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("id", &BackupRun::id),
        norvo::json::field("job_id", &BackupRun::job_id),
        norvo::json::field("target_id", &BackupRun::target_id),
        norvo::json::field("status", &BackupRun::status),
        norvo::json::field("started_at", &BackupRun::started_at),
        norvo::json::optional_field("completed_at", &BackupRun::completed_at),
        norvo::json::field("bytes_written", &BackupRun::bytes_written),
        norvo::json::field("chunks_written", &BackupRun::chunks_written),
        norvo::json::optional_field("manifest_id", &BackupRun::manifest_id),
        norvo::json::optional_field("redacted_error", &BackupRun::redacted_error),
    };
  }

  friend bool operator==(const BackupRun&, const BackupRun&) = default;
};

}  // namespace norvobackup
