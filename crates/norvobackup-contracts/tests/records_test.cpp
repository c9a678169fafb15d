/*
 * Tests the backup records: identifier parsing and creation, the defaults the record constructors
 * fill, which members the JSON form writes and in what order, and read-back of compact and pretty
 * text. It also covers the verification result helpers and how ObjectContentKey clears its bytes
 * on destruction, take-over and move. Member order is checked by position in the written text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "norvo/json/json.hpp"
#include "norvobackup/contracts/ids.hpp"
#include "norvobackup/contracts/job.hpp"
#include "norvobackup/contracts/object.hpp"
#include "norvobackup/contracts/run.hpp"
#include "norvobackup/contracts/target.hpp"
#include "norvobackup/contracts/verification.hpp"

namespace norvobackup {
namespace {

using norvocore::Timestamp;

// Times are counted from the default Timestamp, which writes as 1970-01-01T00:00:00Z, so at(300)
// is five minutes past that.
Timestamp at(std::int64_t seconds) { return Timestamp().saturating_add_seconds(seconds); }

// The text must be a valid slug, because value() is taken without a check.
norvocore::Slug slug(std::string_view text) { return norvocore::Slug::from(text).value(); }

// Parsing accepts braces and upper case, and writes lower case without braces. A leading space is
// rejected with a message giving the type's name, the character and its position counted from 1;
// empty text is rejected as a length of 0.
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

// In the 36-character text, hyphens stand at 8 and 23, and index 14 holds the UUID version digit,
// which is 4 for random ids.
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
  // Two runs queued with identical arguments must still differ by id.
  EXPECT_NE(BackupRun::queued(job.id, target.id, at(300)).id, run.id);
}

// The member names of a written record, in the order they stand in its text.
std::vector<std::string> member_names(const std::string& json) {
  const auto tree = norvo::json::from_str<norvo::json::Value>(json).value();
  std::vector<std::string> names;
  for (const auto& member : tree.as_object()) names.push_back(member.first);
  // Names are ordered by where `"name":` first occurs in the text, not by how the tree lists them;
  // in {"id":1,"status":2}, "id": is found at offset 1 and "status": at 8.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return json.find("\"" + a + "\":") < json.find("\"" + b + "\":");
  });
  return names;
}

// A fresh target writes ten members. local_path is appended once it is set, and disabled_at, when
// set, comes before local_path, so the members keep a fixed order and empty optionals are left
// out.
TEST(BackupRecordsTest, TargetWritesOptionalMembersOnlyOnceSet) {
  auto target = BackupTarget::create(
      norvocore::TenantId::create(), norvocore::WorkspaceId::create(), slug("disk"),
      TargetType::LocalFilesystem, SecretRef::create(), norvocore::KeyId::create(), at(1));
  const std::vector<std::string> base{"id",
                                      "tenant_id",
                                      "workspace_id",
                                      "name",
                                      "target_type",
                                      "credential_secret_ref",
                                      "encryption_key_ref",
                                      "status",
                                      "health",
                                      "created_at"};
  EXPECT_EQ(member_names(norvo::json::to_string(target)), base);

  target.local_path = "/srv/backups";
  auto with_path = base;
  with_path.push_back("local_path");
  EXPECT_EQ(member_names(norvo::json::to_string(target)), with_path);

  target.status = TargetStatus::Disabled;
  target.disabled_at = at(2);
  auto disabled = base;
  disabled.push_back("disabled_at");
  disabled.push_back("local_path");
  // The pretty form must read back to an equal record, disabled state included.
  const std::string pretty = norvo::json::to_string_pretty(target);
  EXPECT_EQ(member_names(pretty), disabled);
  EXPECT_EQ(norvo::json::from_str<BackupTarget>(pretty).value(), target);
}

TEST(BackupRecordsTest, QueuedRunWritesSevenMembers) {
  const auto run = BackupRun::queued(BackupJobId::create(), BackupTargetId::create(), at(0));
  const std::string json = norvo::json::to_string(run);
  EXPECT_EQ(member_names(json),
            (std::vector<std::string>{"id", "job_id", "target_id", "status", "started_at",
                                      "bytes_written", "chunks_written"}));
  // Status is written in lower case and at(0) as the epoch text; with the optionals unset,
  // chunks_written is the last member before the closing brace.
  EXPECT_NE(json.find("\"status\":\"queued\",\"started_at\":\"1970-01-01T00:00:00Z\","
                      "\"bytes_written\":0,\"chunks_written\":0}"),
            std::string::npos);
}

// The wrapped key is a copy of the payload envelope with only expires_at changed, so read-back
// must keep the two envelopes apart.
TEST(BackupRecordsTest, StoredObjectCompactAndPrettyFormsReadBackEqual) {
  StoredObject object;
  object.object_reference.object_id = norvocore::ObjectId::create();
  object.object_reference.product_id = norvocore::ProductId::from("norvobackup").value();
  object.object_reference.content_hash = norvocore::blake3_hash({});
  object.payload.envelope_id = norvocore::EnvelopeId::create();
  object.payload.associated_data = {"norvobackup", "object-payload"};
  object.payload.nonce.assign(24, 7);
  object.payload.ciphertext = {1, 2, 3};
  object.wrapped_content_key = object.payload;
  object.wrapped_content_key.expires_at = at(99);

  const std::string compact = norvo::json::to_string(object);
  const std::string pretty = norvo::json::to_string_pretty(object);
  // The compact form must hold no space or newline at all; none of the test's strings contain one,
  // so any hit would come from layout.
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(norvo::json::from_str<StoredObject>(compact).value(), object);
  EXPECT_EQ(norvo::json::from_str<StoredObject>(pretty).value(), object);
}

// Reasons keep the order they were given, ObjectMissing before ChunkIntegrityFailed, and an empty
// list still shows its brackets as "[]".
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
  // Two results for the same manifest and time still get distinct ids.
  EXPECT_NE(passed.id, failed.id);
  EXPECT_EQ(format_reason_codes(passed.reasons), "[]");
}

TEST(ObjectContentKeyTest, FreshKeysDiffer) {
  const auto a = ObjectContentKey::generate();
  const auto b = ObjectContentKey::generate();
  // std::equal compares the whole length, so the test fails only if every byte matches.
  EXPECT_FALSE(std::equal(a.expose().begin(), a.expose().end(), b.expose().begin()));
}

TEST(ObjectContentKeyTest, ReleasedKeyIsZeroedInPlace) {
  // Build the key in storage we own, so its bytes can be inspected after the destructor ran.
  alignas(ObjectContentKey) std::byte storage[sizeof(ObjectContentKey)];
  // Placement new puts the key in storage the test owns. Its bytes are first checked to be not all
  // zero, so zeros afterwards show that the destructor cleared them.
  auto* key = new (storage) ObjectContentKey(ObjectContentKey::generate());
  const auto bytes = key->expose();
  ASSERT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }));
  // destroy_at runs the destructor without freeing the storage, so the storage can still be read
  // as raw bytes.
  std::destroy_at(key);
  // The object's lifetime has ended, so the optimiser may take the storage for undefined: make
  // it read the bytes the destructor actually left there.
  asm volatile("" : : "r"(storage) : "memory");
  // Every byte of the object's size must be zero, not only the key bytes.
  EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage),
                          [](std::byte b) { return b == std::byte{0}; }));
}

TEST(ObjectContentKeyTest, TakingBytesOverLeavesZerosWhereTheyWere) {
  std::array<std::uint8_t, ObjectContentKey::kBytes> bytes;
  // Fills the buffer with 1, 2, 3 and onward, and keeps a copy in want to compare the key against.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  const std::array<std::uint8_t, ObjectContentKey::kBytes> want = bytes;
  const auto key = ObjectContentKey::take_over(bytes);
  EXPECT_TRUE(std::equal(key.expose().begin(), key.expose().end(), want.begin()));
  // The caller's array must be all zeros afterwards, because take_over wipes it.
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(ObjectContentKeyTest, MovingLeavesNoCopyBehind) {
  auto a = ObjectContentKey::generate();
  const auto first = a.expose()[0];
  // Only the first byte is compared after the move; the moved-from key is then read on purpose to
  // check that it was cleared.
  const auto b = std::move(a);
  EXPECT_EQ(b.expose()[0], first);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from key must read as zeros.
  EXPECT_TRUE(
      std::all_of(a.expose().begin(), a.expose().end(), [](std::uint8_t x) { return x == 0; }));
}

}  // namespace
}  // namespace norvobackup
