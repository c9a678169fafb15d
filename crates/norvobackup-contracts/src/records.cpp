/*
 * Builds each backup record in its starting state. Each record gets a fresh identifier from its id
 * type's create(), takes the caller's tenant, names and references, and leaves every optional
 * member empty, so a new record's JSON form carries only the members that are set. A verification
 * result comes in one of two shapes: passed with no reasons, or failed with the reasons as given.
 */
#include <utility>

#include "norvobackup/contracts/job.hpp"
#include "norvobackup/contracts/restore_mode.hpp"
#include "norvobackup/contracts/retention_action.hpp"
#include "norvobackup/contracts/run.hpp"
#include "norvobackup/contracts/snapshot.hpp"
#include "norvobackup/contracts/target.hpp"
#include "norvobackup/contracts/verification.hpp"

namespace norvobackup {

BackupTarget BackupTarget::create(norvocore::TenantId tenant_id,
                                  norvocore::WorkspaceId workspace_id, norvocore::Slug name,
                                  TargetType target_type, SecretRef credential_secret_ref,
                                  norvocore::KeyId encryption_key_ref,
                                  norvocore::Timestamp created_at) {
  // A new target starts Active with health Unknown, and disabled_at and local_path stay empty
  // until set; the JSON form leaves them out until then.
  return BackupTarget{
      .id = BackupTargetId::create(),
      .tenant_id = tenant_id,
      .workspace_id = workspace_id,
      .name = std::move(name),
      .target_type = target_type,
      .credential_secret_ref = credential_secret_ref,
      .encryption_key_ref = encryption_key_ref,
      .status = TargetStatus::Active,
      .health = TargetHealth::Unknown,
      .created_at = created_at,
      .disabled_at = std::nullopt,
      .local_path = std::nullopt,
  };
}

BackupJob BackupJob::create(norvocore::TenantId tenant_id, norvocore::WorkspaceId workspace_id,
                            norvocore::Slug name, BackupTargetId target_id,
                            norvocore::BackupType backup_type,
                            norvocore::RetentionClass retention_class,
                            norvocore::Timestamp created_at) {
  // A new job starts enabled and is tied to its target only through target_id.
  return BackupJob{
      .id = BackupJobId::create(),
      .tenant_id = tenant_id,
      .workspace_id = workspace_id,
      .name = std::move(name),
      .target_id = target_id,
      .backup_type = backup_type,
      .retention_class = retention_class,
      .enabled = true,
      .created_at = created_at,
      .disabled_at = std::nullopt,
  };
}

BackupRun BackupRun::queued(BackupJobId job_id, BackupTargetId target_id,
                            norvocore::Timestamp started_at) {
  // A queued run has written nothing: both counters are zero, and completed_at, manifest_id and
  // redacted_error stay empty, so its JSON form has just seven members.
  return BackupRun{
      .id = BackupRunId::create(),
      .job_id = job_id,
      .target_id = target_id,
      .status = BackupRunStatus::Queued,
      .started_at = started_at,
      .completed_at = std::nullopt,
      .bytes_written = 0,
      .chunks_written = 0,
      .manifest_id = std::nullopt,
      .redacted_error = std::nullopt,
  };
}

VerificationResult VerificationResult::passed(norvocore::BackupId manifest_id,
                                              std::uint32_t chunks_checked,
                                              std::uint64_t bytes_checked,
                                              norvocore::Timestamp checked_at) {
  // reasons stays empty here, which keeps the rule that a result has reasons exactly when it
  // failed.
  return VerificationResult{
      .id = VerificationResultId::create(),
      .manifest_id = manifest_id,
      .outcome = VerificationOutcome::Passed,
      .chunks_checked = chunks_checked,
      .bytes_checked = bytes_checked,
      .reasons = {},
      .checked_at = checked_at,
  };
}

VerificationResult VerificationResult::failed(norvocore::BackupId manifest_id,
                                              std::uint32_t chunks_checked,
                                              std::uint64_t bytes_checked,
                                              std::vector<VerificationReasonCode> reasons,
                                              norvocore::Timestamp checked_at) {
  // The reasons vector is moved in unchanged, so the report keeps the order in which the caller
  // collected them.
  return VerificationResult{
      .id = VerificationResultId::create(),
      .manifest_id = manifest_id,
      .outcome = VerificationOutcome::Failed,
      .chunks_checked = chunks_checked,
      .bytes_checked = bytes_checked,
      .reasons = std::move(reasons),
      .checked_at = checked_at,
  };
}

}  // namespace norvobackup
