/*
 * Tests the audit events built for a completed backup run and for a restore attempt by comparing
 * their compact JSON text in full. Each test fixes the tenant, workspace, target id and time, and
 * builds the expected text from them. Only the generated event id is read back from the event
 * itself. Building the same event twice checks that each call gets a fresh event id. The run test
 * is parameterized over success and failure, each with the result and severity text it should
 * print.
 */
#include "norvobackup/engine/audit.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace norvobackup::audit {
namespace {

using norvocore::AuditResult;

struct RunCompletedCase {
  AuditResult result;
  std::string_view result_text;
  std::string_view severity_text;
  // Prints only the result text, so a failing case is shown by name rather than as raw bytes.
  friend void PrintTo(const RunCompletedCase& c, std::ostream* os) { *os << c.result_text; }
};

class RunCompletedTest : public ::testing::TestWithParam<RunCompletedCase> {};

// The event a run's audit line prints, whole: the worker service acting on the job, in the job's
// tenant and workspace, at the time passed in; a failed run's event is a notice.
TEST_P(RunCompletedTest, WritesTheRunEventOfTheWorkerOnTheJob) {
  const auto tenant = norvocore::TenantId::create();
  const auto workspace = norvocore::WorkspaceId::create();
  const auto job = BackupJobId::create();
  // The time is parsed from a fixed string so the expected occurred_at text is known exactly.
  const auto at = *norvocore::Timestamp::from_str("2024-06-01T10:00:00Z");
  norvocore::AuditEvent e = run_completed(*norvocore::ProductId::from("norvobackup"), tenant,
                                          workspace, job, GetParam().result, at);
  // Holds everything after the event id, in the order to_compact_json writes the fields. The
  // comparison is exact text, so any change to field order or spacing fails it.
  const std::string want_tail =
      "\",\"tenant_id\":\"" + tenant.to_string() + "\",\"workspace_id\":\"" +
      workspace.to_string() +
      "\",\"product_id\":\"norvobackup\","
      "\"actor\":{\"actor_type\":\"service\",\"actor_id\":\"norvobackup-worker\"},"
      "\"target\":{\"target_type\":\"backup_job\",\"target_id\":\"" +
      job.to_string() + "\"},\"action\":\"backup.run.completed\",\"result\":\"" +
      std::string(GetParam().result_text) + "\",\"severity\":\"" +
      std::string(GetParam().severity_text) +
      "\",\"category\":\"backup\",\"occurred_at\":\"2024-06-01T10:00:00Z\","
      "\"retention_class\":\"operational\"}";
  EXPECT_EQ(e.to_compact_json(), "{\"event_id\":\"" + e.event_id.to_string() + want_tail);

  norvocore::AuditEvent again = run_completed(*norvocore::ProductId::from("norvobackup"), tenant,
                                              workspace, job, GetParam().result, at);
  // Identical inputs still give different event ids.
  EXPECT_NE(again.event_id, e.event_id);
}

INSTANTIATE_TEST_SUITE_P(
    Results, RunCompletedTest,
    ::testing::Values(RunCompletedCase{AuditResult::Success, "success", "info"},
                      RunCompletedCase{AuditResult::Failure, "failure", "notice"}),
    [](const auto& tc) { return std::string(tc.param.result_text); });

TEST(RestoreAttemptTest, WritesTheRestoreEventForAUser) {
  const auto tenant = norvocore::TenantId::create();
  const auto workspace = norvocore::WorkspaceId::create();
  const auto manifest = norvocore::BackupId::create();
  const auto at = *norvocore::Timestamp::from_str("2024-06-01T10:00:00Z");
  norvocore::AuditEvent e =
      restore_attempt(*norvocore::ProductId::from("norvobackup"), tenant, workspace, manifest,
                      "cli-operator", AuditResult::Denied, at);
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
  EXPECT_EQ(e.to_compact_json(), "{\"event_id\":\"" + e.event_id.to_string() + want_tail);

  norvocore::AuditEvent again =
      restore_attempt(*norvocore::ProductId::from("norvobackup"), tenant, workspace, manifest,
                      "cli-operator", AuditResult::Denied, at);
  EXPECT_NE(again.event_id, e.event_id);
  // Once the ids are made equal the events compare equal, which shows the event id is their only
  // difference.
  again.event_id = e.event_id;
  EXPECT_EQ(again, e);
}

// The null actor id and default timestamp exercise the path where no operator is named.
TEST(RestoreAttemptTest, WithoutActorIdTheActorIsUnknownAndSuccessIsInfo) {
  norvocore::AuditEvent e =
      restore_attempt(*norvocore::ProductId::from("norvobackup"), norvocore::TenantId::create(),
                      norvocore::WorkspaceId::create(), norvocore::BackupId::create(), std::nullopt,
                      AuditResult::Success, norvocore::Timestamp());
  EXPECT_EQ(e.actor.actor_type, norvocore::AuditActorType::Unknown);
  EXPECT_FALSE(e.actor.actor_id);
  EXPECT_EQ(e.severity, norvocore::AuditSeverity::Info);
  // The actor object holds only actor_type, with no actor_id key at all.
  EXPECT_NE(e.to_compact_json().find("\"actor\":{\"actor_type\":\"unknown\"}"), std::string::npos);
}

}  // namespace
}  // namespace norvobackup::audit
