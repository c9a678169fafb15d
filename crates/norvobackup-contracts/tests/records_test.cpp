#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "norvobackup/contracts/ids.hpp"
#include "norvobackup/contracts/job.hpp"
#include "norvobackup/contracts/object.hpp"
#include "norvobackup/contracts/run.hpp"
#include "norvobackup/contracts/target.hpp"
#include "norvobackup/contracts/verification.hpp"

namespace norvobackup {
namespace {

using norvocore::Timestamp;

Timestamp at(std::int64_t seconds) { return Timestamp().saturating_add_seconds(seconds); }

norvocore::Slug slug(std::string_view text) { return norvocore::Slug::from(text).value(); }

TEST(BackupIdsTest, TargetAndJobIdsParseCommandLineTextAndNameTheirType) {
  auto job = BackupJobId::from_str("{3F2C9A10-7B4E-4D21-9C8A-5E6F7A8B9C0D}");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->to_string(), "3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d");

  auto target = BackupTargetId::from_str(" 3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d");
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().message(),
            "invalid BackupTargetId identifier: invalid character: found ` ` at 1");
  EXPECT_EQ(BackupJobId::from_str("").error().message(),
            "invalid BackupJobId identifier: invalid length: found 0");
}

TEST(BackupIdsTest, FreshIdsAreDistinctVersionFourUuids) {
  const auto a = BackupRunId::create();
  const auto b = BackupRunId::create();
  EXPECT_NE(a, b);
  const std::string text = a.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[23], '-');
}

TEST(BackupRecordsTest, ConstructorsFillTheirDefaults) {
  const auto tenant = norvocore::TenantId::create();
  const auto workspace = norvocore::WorkspaceId::create();
  const auto target =
      BackupTarget::create(tenant, workspace, slug("primary"), TargetType::TestFixture,
                           SecretRef::create(), norvocore::KeyId::create(), at(100));
  EXPECT_EQ(target.status, TargetStatus::Active);
  EXPECT_EQ(target.health, TargetHealth::Unknown);
  EXPECT_FALSE(target.disabled_at);
  EXPECT_FALSE(target.local_path);
  EXPECT_EQ(target.created_at, at(100));

  const auto job = BackupJob::create(tenant, workspace, slug("nightly"), target.id,
                                     norvocore::BackupType::Incremental,
                                     norvocore::RetentionClass::Compliance, at(200));
  EXPECT_TRUE(job.enabled);
  EXPECT_FALSE(job.disabled_at);
  EXPECT_EQ(job.target_id, target.id);
  EXPECT_EQ(job.backup_type, norvocore::BackupType::Incremental);

  const auto run = BackupRun::queued(job.id, target.id, at(300));
  EXPECT_EQ(run.status, BackupRunStatus::Queued);
  EXPECT_EQ(run.started_at, at(300));
  EXPECT_EQ(run.bytes_written, 0u);
  EXPECT_EQ(run.chunks_written, 0u);
  EXPECT_FALSE(run.completed_at);
  EXPECT_FALSE(run.manifest_id);
  EXPECT_FALSE(run.redacted_error);
  EXPECT_NE(BackupRun::queued(job.id, target.id, at(300)).id, run.id);
}

TEST(VerificationResultTest, KeepsReasonsInOrderAndShowsThem) {
  const auto manifest = norvocore::BackupId::create();
  const auto failed = VerificationResult::failed(
      manifest, 1, 10,
      {VerificationReasonCode::ObjectMissing, VerificationReasonCode::ChunkIntegrityFailed}, at(5));
  EXPECT_EQ(failed.outcome, VerificationOutcome::Failed);
  EXPECT_EQ(format_reason_codes(failed.reasons), "[ObjectMissing, ChunkIntegrityFailed]");

  const auto passed = VerificationResult::passed(manifest, 2, 20, at(5));
  EXPECT_EQ(passed.outcome, VerificationOutcome::Passed);
  EXPECT_TRUE(passed.reasons.empty());
  EXPECT_NE(passed.id, failed.id);
  EXPECT_EQ(format_reason_codes(passed.reasons), "[]");
}

TEST(ObjectContentKeyTest, FreshKeysDiffer) {
  const auto a = ObjectContentKey::generate();
  const auto b = ObjectContentKey::generate();
  EXPECT_FALSE(std::equal(a.expose().begin(), a.expose().end(), b.expose().begin()));
}

TEST(ObjectContentKeyTest, ReleasedKeyIsZeroedInPlace) {
  // Build the key in storage we own, so its bytes can be inspected after the destructor ran.
  alignas(ObjectContentKey) std::byte storage[sizeof(ObjectContentKey)];
  auto* key = new (storage) ObjectContentKey(ObjectContentKey::generate());
  const auto bytes = key->expose();
  ASSERT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }));
  std::destroy_at(key);
  EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage),
                          [](std::byte b) { return b == std::byte{0}; }));
}

TEST(ObjectContentKeyTest, MovingLeavesNoCopyBehind) {
  auto a = ObjectContentKey::generate();
  const auto first = a.expose()[0];
  const auto b = std::move(a);
  EXPECT_EQ(b.expose()[0], first);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from key must read as zeros.
  EXPECT_TRUE(
      std::all_of(a.expose().begin(), a.expose().end(), [](std::uint8_t x) { return x == 0; }));
}

}  // namespace
}  // namespace norvobackup
