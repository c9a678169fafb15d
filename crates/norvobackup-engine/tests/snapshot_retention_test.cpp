/*
 * Checks the snapshot retention rules through evaluate and apply. evaluate is checked against each
 * retention class's window and its exact edges, with snapshots built just for the test. apply is
 * checked for setting deleted_at once, for leaving it alone on a later call, and for legal hold
 * stopping expiry but not hiding an earlier deletion.
 */
#include "norvobackup/engine/snapshot_retention.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvobackup::retention {
namespace {

using norvocore::RetentionClass;
using norvocore::Timestamp;

// Dereferences without checking, so every text passed here must be a timestamp that from_str
// accepts.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// Each call makes fresh manifest, job and run ids with no legal hold, and leaves deleted_at at its
// default, so the snapshot starts undeleted.
BackupSnapshot snapshot_of(RetentionClass retention_class, std::string_view created_at) {
  BackupSnapshot s;
  s.manifest_id = norvocore::BackupId::create();
  s.job_id = BackupJobId::create();
  s.run_id = BackupRunId::create();
  s.retention_class = retention_class;
  s.created_at = at(created_at);
  s.legal_hold = false;
  return s;
}

// One row of the table: the class, how far after creation to evaluate (negative means before
// creation), and the expected action and exact reason text.
struct Case {
  std::string_view name;
  RetentionClass retention_class;
  std::int64_t seconds_after_creation;
  RetentionActionKind want_action;
  std::string want_reason;
};

// The window edge is inclusive: exactly 90 days (7,776,000 s) keeps an operational snapshot and
// one second more expires it. Compliance's 2555 days are 2555 × 86,400 = 220,752,000 s. LegalHold
// and UserControlled stay retained even after a billion seconds.
TEST(RetentionEvaluateTest, DecidesByWindowOfClass) {
  const Case cases[] = {
      {"operational at the edge", RetentionClass::Operational, 90 * 86'400,
       RetentionActionKind::Retained, "within the 90 day retention window for operational"},
      {"operational one second past", RetentionClass::Operational, 90 * 86'400 + 1,
       RetentionActionKind::Expired, "exceeded 90 day retention window for operational"},
      {"ephemeral past a day", RetentionClass::Ephemeral, 86'401, RetentionActionKind::Expired,
       "exceeded 1 day retention window for ephemeral"},
      {"before creation", RetentionClass::Debug, -5, RetentionActionKind::Retained,
       "within the 7 day retention window for debug"},
      {"compliance at the edge", RetentionClass::Compliance, 220'752'000,
       RetentionActionKind::Retained, "within the 2555 day retention window for compliance"},
      {"compliance past", RetentionClass::Compliance, 220'752'001, RetentionActionKind::Expired,
       "exceeded 2555 day retention window for compliance"},
      {"privacy sensitive", RetentionClass::PrivacySensitive, 31 * 86'400,
       RetentionActionKind::Expired, "exceeded 30 day retention window for privacy_sensitive"},
      {"security", RetentionClass::Security, 365 * 86'400, RetentionActionKind::Retained,
       "within the 365 day retention window for security"},
      {"legal hold class", RetentionClass::LegalHold, 1'000'000'000, RetentionActionKind::Retained,
       "legal_hold retention states no automatic expiry"},
      {"user controlled", RetentionClass::UserControlled, 1'000'000'000,
       RetentionActionKind::Retained, "user_controlled retention states no automatic expiry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupSnapshot s = snapshot_of(c.retention_class, "2024-01-01T00:00:00Z");
    // An offset of -5 puts as_of before creation, and the table expects that to be retained.
    const Timestamp as_of = s.created_at.saturating_add_seconds(c.seconds_after_creation);
    RetentionEvaluation e = evaluate(s, as_of);
    EXPECT_EQ(e.action, c.want_action);
    EXPECT_EQ(e.reason, c.want_reason);
    // The evaluation must echo back the exact as_of and manifest id it was given.
    EXPECT_EQ(e.as_of, as_of);
    EXPECT_EQ(e.manifest_id, s.manifest_id);
  }
}

// From 2024-01-01, 90 days (31 + 29 + 30 in leap-year 2024) reach 2024-03-31T00:00:00Z, the
// inclusive edge, so one second later expires the snapshot.
TEST(RetentionApplyTest, DeletesOnlyExpiredSnapshotsAndOnlyOnce) {
  BackupSnapshot s = snapshot_of(RetentionClass::Operational, "2024-01-01T00:00:00Z");
  EXPECT_EQ(apply(s, at("2024-03-31T00:00:00Z")).action, RetentionActionKind::Retained);
  EXPECT_FALSE(s.deleted_at);

  EXPECT_EQ(apply(s, at("2024-03-31T00:00:01Z")).action, RetentionActionKind::Expired);
  EXPECT_EQ(s.deleted_at, at("2024-03-31T00:00:01Z"));

  // A later apply must report AlreadyDeleted and keep the first deletion time rather than
  // overwrite it.
  RetentionEvaluation again = apply(s, at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(again.action, RetentionActionKind::AlreadyDeleted);
  EXPECT_EQ(again.reason, "snapshot was already deleted; retention actions are one-way");
  EXPECT_EQ(s.deleted_at, at("2024-03-31T00:00:01Z"));
}

// The ephemeral snapshot is four years past its one-day window, so only the hold keeps it.
TEST(RetentionApplyTest, LegalHoldBlocksExpiryButNotAnEarlierDeletion) {
  BackupSnapshot held = snapshot_of(RetentionClass::Ephemeral, "2020-01-01T00:00:00Z");
  held.legal_hold = true;
  RetentionEvaluation e = apply(held, at("2024-01-01T00:00:00Z"));
  EXPECT_EQ(e.action, RetentionActionKind::BlockedByLegalHold);
  EXPECT_EQ(e.reason, "legal hold overrides retention expiry unconditionally");
  EXPECT_FALSE(held.deleted_at);

  // The deletion check outranks the hold, so a held snapshot that was already deleted reports
  // AlreadyDeleted.
  held.deleted_at = at("2021-01-01T00:00:00Z");
  EXPECT_EQ(evaluate(held, at("2024-01-01T00:00:00Z")).action, RetentionActionKind::AlreadyDeleted);
}

}  // namespace
}  // namespace norvobackup::retention
