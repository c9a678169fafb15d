/*
 * Decides whether a backup snapshot is already deleted, held, retained or expired at a given time,
 * and marks expired snapshots deleted. evaluate checks in a fixed order: a recorded deletion comes
 * before a legal hold, which comes before any class window. Classes with no window are always
 * retained. apply runs evaluate and sets deleted_at to the evaluation time only on an Expired
 * verdict, so evaluating that snapshot again reports AlreadyDeleted.
 */
#include "norvobackup/engine/snapshot_retention.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "norvocore/retention/retention.hpp"

namespace norvobackup::retention {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// The window of a class in days; none for the classes that never expire automatically.
std::optional<std::int64_t> window_days(norvocore::RetentionClass c) {
  using norvocore::RetentionClass;
  switch (c) {
    case RetentionClass::Ephemeral:
      return 1;
    case RetentionClass::Operational:
      return 90;
    case RetentionClass::Security:
      return 365;
    case RetentionClass::Compliance:
      return 2555;
    case RetentionClass::PrivacySensitive:
      return 30;
    case RetentionClass::Debug:
      return 7;
    case RetentionClass::UserControlled:
    case RetentionClass::LegalHold:
      return std::nullopt;
  }
  // Reached only for a value outside the listed enumerators, which is then treated like a class
  // with no automatic expiry.
  return std::nullopt;
}

}  // namespace

RetentionEvaluation evaluate(const BackupSnapshot& snapshot, const norvocore::Timestamp& as_of) {
  // Every verdict carries the evaluation time and the snapshot's manifest id alongside the action
  // and reason.
  auto verdict = [&](RetentionActionKind action, std::string reason) {
    return RetentionEvaluation{action, std::move(reason), as_of, snapshot.manifest_id};
  };
  if (snapshot.deleted_at) {
    return verdict(RetentionActionKind::AlreadyDeleted,
                   "snapshot was already deleted; retention actions are one-way");
  }
  if (snapshot.legal_hold) {
    return verdict(RetentionActionKind::BlockedByLegalHold,
                   "legal hold overrides retention expiry unconditionally");
  }
  const std::string class_name(norvocore::to_string(snapshot.retention_class));
  const std::optional<std::int64_t> days = window_days(snapshot.retention_class);
  if (!days) {
    return verdict(RetentionActionKind::Retained,
                   class_name + " retention states no automatic expiry");
  }
  // Worked example: an Operational snapshot created at T gets an expiry of T plus 90 × 86,400 =
  // 7,776,000 seconds.
  const norvocore::Timestamp expiry =
      snapshot.created_at.saturating_add_seconds(*days * kSecondsPerDay);
  // A snapshot is retained whenever as_of is not after the expiry, including when as_of precedes
  // created_at.
  if (as_of.is_after(expiry)) {
    return verdict(RetentionActionKind::Expired,
                   "exceeded " + std::to_string(*days) + " day retention window for " + class_name);
  }
  return verdict(RetentionActionKind::Retained,
                 "within the " + std::to_string(*days) + " day retention window for " + class_name);
}

RetentionEvaluation apply(BackupSnapshot& snapshot, const norvocore::Timestamp& as_of) {
  RetentionEvaluation result = evaluate(snapshot, as_of);
  // Held, retained and already-deleted snapshots come back unchanged, so apply never overwrites an
  // existing deleted_at.
  if (result.action == RetentionActionKind::Expired) snapshot.deleted_at = as_of;
  return result;
}

}  // namespace norvobackup::retention
