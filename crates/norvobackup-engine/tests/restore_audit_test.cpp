/*
 * Checks that restore_attempt builds a restore audit event. The event names a user actor when an
 * id is given and targets the backup snapshot named by the manifest id. Its action is
 * backup.restore.attempted in the restore category, with severity following the result. The
 * compact JSON is compared field by field in a fixed order.
 */
#include "norvobackup/engine/restore_audit.hpp"

#include <gtest/gtest.h>

namespace norvobackup::audit {
namespace {

using norvocore::AuditResult;

TEST(RestoreAttemptTest, WritesTheRestoreEventForAUser) {
  const auto tenant = norvocore::TenantId::create();
  const auto workspace = norvocore::WorkspaceId::create();
  const auto manifest = norvocore::BackupId::create();
  const auto at = *norvocore::Timestamp::from_str("2024-06-01T10:00:00Z");
  norvocore::AuditEvent e =
      restore_attempt(*norvocore::ProductId::from("norvobackup"), tenant, workspace, manifest,
                      "cli-operator", AuditResult::Denied, at);
  // Everything after the event id is fixed. A Denied result gives notice severity, and the
  // retention class is operational.
  const std::string want_tail = "\",\"tenant_id\":\"" + tenant.to_string() +
                                "\",\"workspace_id\":\"" + workspace.to_string() +
                                "\",\"product_id\":\"norvobackup\","
                                "\"actor\":{\"actor_type\":\"user\",\"actor_id\":\"cli-operator\"},"
                                "\"target\":{\"target_type\":\"backup_snapshot\",\"target_id\":\"" +
                                manifest.to_string() +
                                "\"},\"action\":\"backup.restore.attempted\",\"result\":\"denied\","
                                "\"severity\":\"notice\",\"category\":\"restore\","
                                "\"occurred_at\":\"2024-06-01T10:00:00Z\","
                                "\"retention_class\":\"operational\"}";
  // The event id is drawn fresh for each event, so it is read from the event itself rather than
  // expected.
  EXPECT_EQ(e.to_compact_json(), "{\"event_id\":\"" + e.event_id.to_string() + want_tail);

  norvocore::AuditEvent again =
      restore_attempt(*norvocore::ProductId::from("norvobackup"), tenant, workspace, manifest,
                      "cli-operator", AuditResult::Denied, at);
  // Equal inputs differ only in the event id: once the id is copied over, the two events compare
  // equal.
  EXPECT_NE(again.event_id, e.event_id);
  again.event_id = e.event_id;
  EXPECT_EQ(again, e);
}

// A default Timestamp is accepted here, since only the actor and the severity are checked.
TEST(RestoreAttemptTest, WithoutActorIdTheActorIsUnknownAndSuccessIsInfo) {
  norvocore::AuditEvent e =
      restore_attempt(*norvocore::ProductId::from("norvobackup"), norvocore::TenantId::create(),
                      norvocore::WorkspaceId::create(), norvocore::BackupId::create(), std::nullopt,
                      AuditResult::Success, norvocore::Timestamp());
  EXPECT_EQ(e.actor.actor_type, norvocore::AuditActorType::Unknown);
  EXPECT_FALSE(e.actor.actor_id);
  EXPECT_EQ(e.severity, norvocore::AuditSeverity::Info);
  // With no actor id, the actor object in the JSON carries only actor_type, with no actor_id
  // field.
  EXPECT_NE(e.to_compact_json().find("\"actor\":{\"actor_type\":\"unknown\"}"), std::string::npos);
}

}  // namespace
}  // namespace norvobackup::audit
