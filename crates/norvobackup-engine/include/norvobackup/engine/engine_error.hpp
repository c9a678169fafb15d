// EngineError: every refusal and failure of a backup run, a restore or a chain resolution, and
// the two refusals of the control plane's restore gate, each with its one fixed message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "norvobackup/contracts/ids.hpp"
#include "norvobackup/contracts/run.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/error/error.hpp"
#include "norvocore/policy/decision.hpp"

namespace norvobackup {

class EngineError {
 public:
  // The fourteen kinds, in declaration order.
  enum class Kind : std::uint8_t {
    TargetDisabled,
    JobDisabled,
    ObjectBuildFailed,
    ManifestFailed,
    RunTransitionRefused,
    ManifestVerificationFailed,
    ObjectMissing,
    IntegrityFailed,
    KeyNotProven,
    SnapshotDeleted,
    PolicyRefused,
    InPlaceNeedsAllow,
    ChainBroken,
    ChainCycle,
  };

  static EngineError target_disabled(const BackupTargetId& target);
  static EngineError job_disabled(const BackupJobId& job);
  // The three kinds below carry the core error that caused them; their messages never show it.
  static EngineError object_build_failed(norvocore::CoreError cause);
  static EngineError manifest_failed(norvocore::CoreError cause);
  static EngineError run_transition_refused(const BackupRunId& run, BackupRunStatus status);
  static EngineError manifest_verification_failed(norvocore::CoreError cause);
  static EngineError object_missing(const norvocore::ObjectId& object);
  static EngineError integrity_failed(const norvocore::ObjectId& object);
  static EngineError key_not_proven(const norvocore::ObjectId& object);
  static EngineError snapshot_deleted(const norvocore::BackupId& manifest);
  static EngineError policy_refused(norvocore::policy::Decision decision);
  static EngineError in_place_needs_allow();
  static EngineError chain_broken(const norvocore::BackupId& manifest);
  static EngineError chain_cycle(const norvocore::BackupId& manifest);

  Kind kind() const noexcept { return kind_; }
  // The identifier the error names, in its 36-character text (the decision's name for
  // PolicyRefused); empty for the kinds that name nothing.
  const std::string& subject() const noexcept { return subject_; }
  // The core error carried by ObjectBuildFailed, ManifestFailed and ManifestVerificationFailed.
  const std::optional<norvocore::CoreError>& cause() const noexcept { return cause_; }
  // The run's status carried by RunTransitionRefused.
  std::optional<BackupRunStatus> run_status() const noexcept { return run_status_; }

  // The message of the kind with its placeholder filled, and nothing else.
  std::string message() const;

  friend std::ostream& operator<<(std::ostream& os, const EngineError& e) {
    return os << e.message();
  }

 private:
  explicit EngineError(Kind kind, std::string subject = {}) noexcept
      : kind_(kind), subject_(std::move(subject)) {}

  Kind kind_;
  std::string subject_;
  std::optional<norvocore::CoreError> cause_;
  std::optional<BackupRunStatus> run_status_;
};

}  // namespace norvobackup
