/*
 * Factories for the engine's errors, and the text of each. Each factory sets a kind. Most also
 * keep the string form of the id concerned (job, target, run, object or manifest) as the subject.
 * The three that wrap a lower-level failure keep its CoreError as the cause, and a refused run
 * transition also keeps the run status. message() builds its text from the kind and the subject
 * alone.
 */
#include "norvobackup/engine/engine_error.hpp"

#include <string>

#include "norvo/base/enum_table.hpp"

namespace norvobackup {

EngineError EngineError::target_disabled(const BackupTargetId& target) {
  return EngineError(Kind::TargetDisabled, target.to_string());
}

EngineError EngineError::job_disabled(const BackupJobId& job) {
  return EngineError(Kind::JobDisabled, job.to_string());
}

// The cause is moved in whole; the kind alone decides the message, which does not include the
// cause.
EngineError EngineError::object_build_failed(norvocore::CoreError cause) {
  EngineError e(Kind::ObjectBuildFailed);
  e.cause_ = std::move(cause);
  return e;
}

EngineError EngineError::manifest_failed(norvocore::CoreError cause) {
  EngineError e(Kind::ManifestFailed);
  e.cause_ = std::move(cause);
  return e;
}

// The run's id becomes the subject and the refused status is kept beside it, though message() uses
// neither of them.
EngineError EngineError::run_transition_refused(const BackupRunId& run, BackupRunStatus status) {
  EngineError e(Kind::RunTransitionRefused, run.to_string());
  e.run_status_ = status;
  return e;
}

EngineError EngineError::manifest_verification_failed(norvocore::CoreError cause) {
  EngineError e(Kind::ManifestVerificationFailed);
  e.cause_ = std::move(cause);
  return e;
}

EngineError EngineError::object_missing(const norvocore::ObjectId& object) {
  return EngineError(Kind::ObjectMissing, object.to_string());
}

EngineError EngineError::integrity_failed(const norvocore::ObjectId& object) {
  return EngineError(Kind::IntegrityFailed, object.to_string());
}

EngineError EngineError::key_not_proven(const norvocore::ObjectId& object) {
  return EngineError(Kind::KeyNotProven, object.to_string());
}

EngineError EngineError::snapshot_deleted(const norvocore::BackupId& manifest) {
  return EngineError(Kind::SnapshotDeleted, manifest.to_string());
}

// Here the subject is the decision's display name rather than an id, so the message names the
// decision that refused.
EngineError EngineError::policy_refused(norvocore::policy::Decision decision) {
  return EngineError(Kind::PolicyRefused, std::string(norvo::display_name(decision)));
}

// Has no subject: the text is the same for every such refusal.
EngineError EngineError::in_place_needs_allow() { return EngineError(Kind::InPlaceNeedsAllow); }

EngineError EngineError::chain_broken(const norvocore::BackupId& manifest) {
  return EngineError(Kind::ChainBroken, manifest.to_string());
}

EngineError EngineError::chain_cycle(const norvocore::BackupId& manifest) {
  return EngineError(Kind::ChainCycle, manifest.to_string());
}

// Kinds with a subject splice it into the text as it is. The other kinds give fixed text, and none
// include the kept cause or run status.
std::string EngineError::message() const {
  switch (kind_) {
    case Kind::TargetDisabled:
      return "target " + subject_ + " is disabled and cannot run backups";
    case Kind::JobDisabled:
      return "job " + subject_ + " is disabled";
    case Kind::ObjectBuildFailed:
      return "failed to build the encrypted object for this backup";
    case Kind::ManifestFailed:
      return "failed to build or sign the backup manifest";
    case Kind::RunTransitionRefused:
      return "run state transition refused";
    case Kind::ManifestVerificationFailed:
      return "backup manifest failed verification";
    case Kind::ObjectMissing:
      return "object " + subject_ + " is missing from the target";
    case Kind::IntegrityFailed:
      return "object " + subject_ +
             " failed integrity verification: stored ciphertext does not match its manifest "
             "entry";
    case Kind::KeyNotProven:
      return "key material supplied for restore does not unlock object " + subject_ +
             ": key possession not proven";
    case Kind::SnapshotDeleted:
      return "restore of snapshot " + subject_ + " refused: it has been deleted under retention";
    case Kind::PolicyRefused:
      return "restore refused: policy decision " + subject_ + " does not permit this action";
    case Kind::InPlaceNeedsAllow:
      return "in-place restore refused: requires an explicit Allow decision, not merely a "
             "passing one";
    case Kind::ChainBroken:
      return "backup chain is broken: manifest " + subject_ +
             " is referenced as a predecessor but is not available";
    case Kind::ChainCycle:
      return "backup chain contains a cycle at manifest " + subject_ +
             "; refusing rather than guessing where it ends";
  }
  // Reached only if kind_ holds a value that none of the cases list; it then gives an empty
  // message.
  return {};
}

}  // namespace norvobackup
