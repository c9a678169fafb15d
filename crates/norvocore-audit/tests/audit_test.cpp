/*
 * Checks that AuditEvent::create derives severity from the result and retention class from the
 * category, and that two events built from the same arguments differ only in their identifier. It
 * also checks that to_compact_json writes exactly the expected line, both for a bare event and for
 * one with every optional member set. Events come from restore_event, which fixes actor, target,
 * action and time so that only the argument under test varies.
 */
#include "norvocore/audit/audit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvocore {
namespace {

// Every event in these tests carries this product id, which is written as norvobackup.
ProductId product() { return ProductId::from("norvobackup").value(); }

// The category defaults to Restore, which maps to the operational retention class, so tests that
// pass only a result get operational events.
AuditEvent restore_event(AuditResult result, AuditCategory category = AuditCategory::Restore) {
  return AuditEvent::create(product(), AuditActor{AuditActorType::User, "op-1", std::nullopt},
                            AuditTarget{"backup_snapshot", "snap-1"}, "backup.restore.attempted",
                            result, category, Timestamp::from_str("2024-05-01T10:00:00Z").value());
}

TEST(AuditEventTest, SeverityFollowsTheResult) {
  const std::pair<AuditResult, AuditSeverity> cases[] = {
      {AuditResult::Success, AuditSeverity::Info},   {AuditResult::Failure, AuditSeverity::Notice},
      {AuditResult::Denied, AuditSeverity::Notice},  {AuditResult::Cancelled, AuditSeverity::Info},
      {AuditResult::Expired, AuditSeverity::Notice}, {AuditResult::Partial, AuditSeverity::Info},
      {AuditResult::Unknown, AuditSeverity::Info},
  };
  for (const auto& [result, severity] : cases) {
    // Names the failing result in the failure message, since the loop runs seven cases in one
    // test.
    SCOPED_TRACE(norvo::file_name(result));
    EXPECT_EQ(restore_event(result).severity, severity);
  }
}

TEST(AuditEventTest, RetentionClassFollowsTheCategory) {
  for (const auto& row : norvo::enum_table<AuditCategory>()) {
    SCOPED_TRACE(row.file);
    // The expected class is worked out here by a separate switch rather than by calling
    // retention_class_for, so a changed mapping in the library shows up as a failure.
    RetentionClass want = RetentionClass::Operational;
    switch (row.value) {
      case AuditCategory::Authentication:
      case AuditCategory::Authorization:
      case AuditCategory::KeyManagement:
      case AuditCategory::NetworkExposure:
      case AuditCategory::Security:
        want = RetentionClass::Security;
        break;
      case AuditCategory::Privacy:
        want = RetentionClass::PrivacySensitive;
        break;
      default:
        break;
    }
    EXPECT_EQ(restore_event(AuditResult::Success, row.value).retention_class, want);
  }
}

TEST(AuditEventTest, TwoEventsFromTheSameArgumentsDifferOnlyInTheirId) {
  auto a = restore_event(AuditResult::Denied);
  auto b = restore_event(AuditResult::Denied);
  EXPECT_NE(a.event_id, b.event_id);
  // Once the identifier is copied across, the defaulted operator== compares every other member,
  // nested ones included.
  b.event_id = a.event_id;
  EXPECT_EQ(a, b);
}

// The ten are event_id, product_id, actor, target, action, result, severity, category, occurred_at
// and retention_class. Every optional member and the empty marker list are absent and must not
// appear.
TEST(AuditEventTest, FreshEventWritesTheTenFixedMembersOnly) {
  auto event = restore_event(AuditResult::Success);
  const std::string id = event.event_id.to_string();
  EXPECT_EQ(
      event.to_compact_json(),
      "{\"event_id\":\"" + id +
          "\",\"product_id\":\"norvobackup\",\"actor\":{\"actor_type\":\"user\",\"actor_id\":"
          "\"op-1\"},\"target\":{\"target_type\":\"backup_snapshot\",\"target_id\":\"snap-1\"},"
          "\"action\":\"backup.restore.attempted\",\"result\":\"success\",\"severity\":"
          "\"info\",\"category\":\"restore\",\"occurred_at\":\"2024-05-01T10:00:00Z\","
          "\"retention_class\":\"operational\"}");
}

TEST(AuditEventTest, WritesEveryPresentMemberInDeclarationOrder) {
  auto event = restore_event(AuditResult::Failure);
  const auto tenant = TenantId::from_json_text("00000000-0000-4000-8000-000000000001").value();
  const auto workspace =
      WorkspaceId::from_json_text("00000000-0000-4000-8000-000000000002").value();
  // A fixed identifier makes the expected text fully literal.
  event.event_id = AuditEventId::from_json_text("00000000-0000-4000-8000-000000000000").value();
  event.tenant_id = tenant;
  event.workspace_id = workspace;
  event.source_node_id = NodeId::from_json_text("00000000-0000-4000-8000-000000000003").value();
  // An empty actor_id and an empty display name are still present, so both are written, the latter
  // as an empty array.
  event.actor = AuditActor{AuditActorType::Service, "", std::vector<std::uint8_t>{}};
  event.target.target_id.reset();
  // The line feed and the quotes must come out escaped, which the final search for a raw line feed
  // also checks.
  event.action = "line one\nline two \"quoted\"";
  event.received_at = Timestamp::from_str("2024-05-01T10:00:01Z").value();
  event.correlation_id = "c-1";
  event.metadata_encrypted = std::vector<std::uint8_t>{0, 255};
  // A marker whose optional members are absent writes only field_path and reason.
  event.redaction_markers.push_back(RedactionMarker{"actor.actor_id", RedactionReason::Secret,
                                                    std::nullopt, std::nullopt, std::nullopt});
  // The hash of empty input is compared through its own to_string, so the test does not hard-code
  // the hash text.
  event.previous_event_hash = blake3_hash({});

  const std::string json = event.to_compact_json();
  EXPECT_EQ(
      json,
      "{\"event_id\":\"00000000-0000-4000-8000-000000000000\","
      "\"tenant_id\":\"00000000-0000-4000-8000-000000000001\","
      "\"workspace_id\":\"00000000-0000-4000-8000-000000000002\","
      "\"product_id\":\"norvobackup\","
      "\"source_node_id\":\"00000000-0000-4000-8000-000000000003\","
      "\"actor\":{\"actor_type\":\"service\",\"actor_id\":\"\",\"display_name_encrypted\":[]},"
      "\"target\":{\"target_type\":\"backup_snapshot\"},"
      "\"action\":\"line one\\nline two \\\"quoted\\\"\","
      "\"result\":\"failure\",\"severity\":\"notice\",\"category\":\"restore\","
      "\"occurred_at\":\"2024-05-01T10:00:00Z\",\"received_at\":\"2024-05-01T10:00:01Z\","
      "\"correlation_id\":\"c-1\",\"metadata_encrypted\":[0,255],"
      "\"retention_class\":\"operational\","
      "\"redaction_markers\":[{\"field_path\":\"actor.actor_id\",\"reason\":\"secret\"}],"
      "\"previous_event_hash\":\"" +
          blake3_hash({}).to_string() + "\"}");
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace norvocore
