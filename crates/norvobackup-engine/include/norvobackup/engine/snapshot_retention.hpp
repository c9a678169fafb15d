// Retention: whether one snapshot has outlived the window of its retention class at a given
// instant, and the one-way deletion of an expired snapshot. A legal hold overrides expiry and
// the classes user_controlled and legal_hold never expire.
#pragma once

#include <string>

#include "norvobackup/contracts/retention_action.hpp"
#include "norvobackup/contracts/snapshot.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"

namespace norvobackup::retention {

// The verdict on one snapshot. No file form.
struct RetentionEvaluation {
  RetentionActionKind action;
  std::string reason;
  norvocore::Timestamp as_of;
  norvocore::BackupId manifest_id;
};

// Decides the verdict for `snapshot` at `as_of`; changes nothing.
RetentionEvaluation evaluate(const BackupSnapshot& snapshot, const norvocore::Timestamp& as_of);

// Decides as evaluate does and, when the snapshot has expired, marks it deleted at `as_of`.
RetentionEvaluation apply(BackupSnapshot& snapshot, const norvocore::Timestamp& as_of);

}  // namespace norvobackup::retention
