/*
 * Tests run_backup and encrypt_object through EngineWorld. It checks the order in which disabled
 * jobs and targets are refused, the run, snapshot and signed manifest a backup records, and which
 * backup types need a predecessor. It also checks that ids, nonces and keys never repeat, and that
 * each envelope opens only under its own associated-data list. Each stored object has three sealed
 * parts. The payload is sealed under a per-object content key. That key is wrapped under the
 * master key. The file label is sealed under the master key and stored as JSON in the manifest
 * entry's path_encrypted field.
 */
#include "norvobackup/engine/backup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine_test_util.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvobackup/engine/aad.hpp"
#include "norvocore/crypto/envelope.hpp"
#include "norvocore/crypto/hash.hpp"

namespace norvobackup {
namespace {

using testing::bytes_of;
using testing::EngineWorld;

// Both the job and the target are disabled, yet the job's refusal comes first. The target's
// refusal only appears once the job is enabled again.
TEST(RunBackupTest, RefusesDisabledJobBeforeDisabledTarget) {
  EngineWorld w;
  w.job.enabled = false;
  w.target.status = TargetStatus::Disabled;
  auto r = w.run({{"a", bytes_of("x")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::JobDisabled);
  EXPECT_EQ(r.error().message(), "job " + w.job.id.to_string() + " is disabled");

  w.job.enabled = true;
  r = w.run({{"a", bytes_of("x")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "target " + w.target.id.to_string() + " is disabled and cannot run backups");
}

// A run with no files still succeeds and signs a manifest with no entries, counting zero bytes and
// zero chunks.
TEST(RunBackupTest, EmptyFileListMakesAnEmptySignedBackup) {
  EngineWorld w;
  auto r = w.run({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->objects.empty());
  EXPECT_TRUE(r->manifest.manifest.objects.empty());
  EXPECT_EQ(r->run.bytes_written, 0u);
  EXPECT_EQ(r->run.chunks_written, 0u);
  EXPECT_TRUE(r->manifest.verify(w.verifying_key));
}

TEST(RunBackupTest, RecordsTheRunTheSnapshotAndTheSignedManifest) {
  EngineWorld w;
  w.job.retention_class = norvocore::RetentionClass::Security;
  auto r = w.run({{"docs/a.txt", std::vector<std::uint8_t>(1000, 'a')}, {"empty", {}}});
  ASSERT_TRUE(r) << r.error().message();
  const norvocore::BackupManifest& m = r->manifest.manifest;

  EXPECT_EQ(r->run.job_id, w.job.id);
  EXPECT_EQ(r->run.target_id, w.target.id);
  EXPECT_EQ(r->run.status, BackupRunStatus::Succeeded);
  EXPECT_EQ(r->run.started_at, w.now);
  EXPECT_EQ(r->run.completed_at, w.now);
  // The counts are ciphertext sizes, and each payload is 16 bytes longer than its plaintext. The
  // 1000-byte file gives 1016 bytes, the empty one gives 16, so 1032 bytes over 2 chunks.
  EXPECT_EQ(r->run.bytes_written, 1016u + 16u);
  EXPECT_EQ(r->run.chunks_written, 2u);
  EXPECT_EQ(r->run.manifest_id, m.manifest_id);
  EXPECT_FALSE(r->run.redacted_error);

  EXPECT_EQ(r->snapshot.manifest_id, m.manifest_id);
  EXPECT_EQ(r->snapshot.job_id, w.job.id);
  EXPECT_EQ(r->snapshot.run_id, r->run.id);
  EXPECT_EQ(r->snapshot.retention_class, norvocore::RetentionClass::Security);
  EXPECT_EQ(r->snapshot.created_at, w.now);
  EXPECT_FALSE(r->snapshot.legal_hold);
  EXPECT_FALSE(r->snapshot.deleted_at);

  EXPECT_EQ(m.source, "norvobackup-job:" + w.job.id.to_string());
  EXPECT_EQ(m.tenant_id, w.tenant);
  EXPECT_EQ(m.workspace_id, w.workspace);
  EXPECT_EQ(m.encryption_reference, w.master_key_id);
  EXPECT_EQ(m.retention_class, norvocore::RetentionClass::Security);
  EXPECT_EQ(m.product_id.as_str(), "norvobackup");
  EXPECT_FALSE(m.predecessor);
  EXPECT_TRUE(r->manifest.verify(w.verifying_key));

  // The tenant and workspace are covered by the signature.
  norvocore::SignedBackupManifest moved = r->manifest;
  // Changing only the tenant id after signing makes verification fail, which shows the signature
  // covers it.
  moved.manifest.tenant_id = norvocore::TenantId::create();
  EXPECT_FALSE(moved.verify(w.verifying_key));

  ASSERT_EQ(m.objects.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const StoredObject& o = r->objects[i];
    const norvocore::BackupObjectEntry& e = m.objects[i];
    const norvocore::ObjectReference& ref = o.object_reference;
    EXPECT_EQ(e.object_reference, ref);
    EXPECT_EQ(ref.tenant_id, w.tenant);
    EXPECT_EQ(ref.workspace_id, w.workspace);
    EXPECT_EQ(ref.object_kind, norvocore::ObjectKind::BackupObject);
    EXPECT_EQ(ref.created_at, w.now);
    // The engine sets none of the backend hint, manifest hash or expiry on a reference.
    EXPECT_FALSE(ref.storage_backend_hint || ref.manifest_hash || ref.expires_at);
    // The content hash is BLAKE3 over the payload ciphertext alone, not over the wrapped key or
    // the label.
    EXPECT_EQ(ref.content_hash, norvocore::blake3_hash(o.payload.ciphertext));
    EXPECT_EQ(ref.ciphertext_size, o.payload.ciphertext.size());
    EXPECT_EQ(e.size, ref.ciphertext_size);
    EXPECT_EQ(e.hash, ref.content_hash);
    EXPECT_TRUE(e.encrypted);
    EXPECT_TRUE(e.path_encrypted);
    EXPECT_FALSE(e.restore_hint);
    // The wrapped key is sealed under the master key id, while the payload carries a key id of its
    // own for its content key.
    EXPECT_EQ(o.wrapped_content_key.key_id, w.master_key_id);
    EXPECT_NE(o.payload.key_id, w.master_key_id);
    EXPECT_FALSE(o.payload.expires_at || o.wrapped_content_key.expires_at);
  }
  EXPECT_EQ(m.objects[0].size, 1016u);
  EXPECT_EQ(m.objects[1].size, 16u);
}

// Incremental and Differential runs without a predecessor fail with ManifestFailed. Full and
// Snapshot runs succeed. All four types accept a predecessor and record it in the manifest.
TEST(RunBackupTest, IncrementalAndDifferentialNeedAPredecessor) {
  const auto predecessor = norvocore::BackupId::create();
  for (auto type : {norvocore::BackupType::Incremental, norvocore::BackupType::Differential,
                    norvocore::BackupType::Full, norvocore::BackupType::Snapshot}) {
    SCOPED_TRACE(static_cast<int>(type));
    EngineWorld w;
    w.job.backup_type = type;
    const bool needs =
        type == norvocore::BackupType::Incremental || type == norvocore::BackupType::Differential;
    auto without = w.run({{"a", bytes_of("x")}});
    // A failed run is expected exactly when the type needs a predecessor.
    EXPECT_EQ(!without, needs);
    if (!without) {
      EXPECT_EQ(without.error().kind(), EngineError::Kind::ManifestFailed);
      EXPECT_EQ(without.error().message(), "failed to build or sign the backup manifest");
    }
    auto with = w.run({{"a", bytes_of("x")}}, predecessor);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->manifest.manifest.predecessor, predecessor);
  }
}

// No deduplication by content or label: two identical entries and a third with the same content
// give three objects. Each has its own id, ciphertext and content hash, and each wrapped key
// differs.
TEST(RunBackupTest, SameContentAndLabelStillMakeDistinctObjects) {
  EngineWorld w;
  auto r = w.run({{"same", bytes_of("content")},
                  {"same", bytes_of("content")},
                  {"other", bytes_of("content")}});
  ASSERT_TRUE(r);
  std::set<std::string> ids, hashes, ciphertexts;
  for (const StoredObject& o : r->objects) {
    ids.insert(o.object_reference.object_id.to_string());
    hashes.insert(o.object_reference.content_hash.to_string());
    // Ciphertexts are turned into JSON strings only so they can be compared inside a
    // std::set<std::string>.
    ciphertexts.insert(norvo::json::to_string(o.payload.ciphertext));
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(hashes.size(), 3u);
  EXPECT_EQ(ciphertexts.size(), 3u);
  EXPECT_NE(r->objects[0].wrapped_content_key.ciphertext,
            r->objects[1].wrapped_content_key.ciphertext);
}

// Each object's ids, content key and nonces come from one draw split into parts: no two parts
// may overlap, within an object or across objects, and every id is a version-4 UUID.
TEST(RunBackupTest, EveryIdAndNonceIsItsOwnAndIdsAreVersion4) {
  EngineWorld w;
  // The empty file "c" still gets a full set of ids, nonces and envelopes.
  auto r = w.run({{"a", bytes_of("one")}, {"b", bytes_of("two")}, {"c", {}}});
  ASSERT_TRUE(r);
  std::set<norvocore::Uuid> ids;
  std::set<std::vector<std::uint8_t>> nonces;
  std::size_t id_count = 0;
  for (std::size_t i = 0; i < r->objects.size(); ++i) {
    const StoredObject& o = r->objects[i];
    // path_encrypted holds the label envelope as JSON text bytes. Dereferencing it relies on every
    // run entry having a label.
    const std::vector<std::uint8_t>& label_bytes = *r->manifest.manifest.objects[i].path_encrypted;
    auto label = norvo::json::from_str<norvocore::EncryptedEnvelope>(
        std::string_view(reinterpret_cast<const char*>(label_bytes.data()), label_bytes.size()));
    ASSERT_TRUE(label);
    auto key = norvocore::EncryptedEnvelope::open(o.wrapped_content_key, w.master_key(), w.now,
                                                  aad::wrapped_content_key());
    ASSERT_TRUE(key);
    // The payload opening under the first 32 unwrapped bytes, with the payload list, proves this
    // is the content key that sealed it.
    ASSERT_TRUE(norvocore::EncryptedEnvelope::open(o.payload, key->expose().first<32>(), w.now,
                                                   aad::payload()));
    // No public part repeats 8 bytes of the content key.
    auto expect_apart_from_key = [&](std::span<const std::uint8_t> part) {
      // An 8-byte window slides over the part. If any window is found inside the exposed key, the
      // id or nonce shares key bytes. Parts shorter than 8 bytes are never checked.
      for (std::size_t at = 0; at + 8 <= part.size(); ++at) {
        const auto window = part.subspan(at, 8);
        EXPECT_EQ(
            std::search(key->expose().begin(), key->expose().end(), window.begin(), window.end()),
            key->expose().end());
      }
    };
    auto add_id = [&](const norvocore::Uuid& id) {
      ++id_count;
      ids.insert(id);
      // Version 4 means the high nibble of byte 6 is 4. The variant means the top two bits of byte
      // 8 are binary 10.
      EXPECT_EQ(id.bytes()[6] >> 4, 4) << id.to_string();
      EXPECT_EQ(id.bytes()[8] >> 6, 2) << id.to_string();
      expect_apart_from_key(id.bytes());
    };
    // Each object adds five ids: the object id, the payload key id, and one envelope id for each
    // of the three envelopes.
    add_id(o.object_reference.object_id.uuid());
    add_id(o.payload.key_id.uuid());
    const norvocore::EncryptedEnvelope* const envelopes[] = {&o.payload, &o.wrapped_content_key,
                                                             &*label};
    for (const norvocore::EncryptedEnvelope* e : envelopes) {
      add_id(e->envelope_id.uuid());
      EXPECT_EQ(e->nonce.size(), 24u);
      nonces.insert(e->nonce);
      expect_apart_from_key(e->nonce);
    }
  }
  // The set is as large as the count, so no id repeats within an object or across objects.
  EXPECT_EQ(ids.size(), id_count);
  // Each object has three 24-byte nonces, and all of them differ across the run.
  EXPECT_EQ(nonces.size(), 3 * r->objects.size());
}

// Seals one file directly and shows that the payload, the wrapped key and the label each open only
// under their own list.
TEST(EncryptObjectTest, EachEnvelopeOpensOnlyUnderItsOwnLabels) {
  EngineWorld w;
  const auto content = bytes_of("secret content");
  auto sealed = encrypt_object({"dir/file", content}, w.tenant, w.workspace, w.product(),
                               w.master_key(), w.master_key_id, w.now);
  ASSERT_TRUE(sealed);
  const auto& [object, entry] = *sealed;
  using norvocore::EncryptedEnvelope;

  auto key = EncryptedEnvelope::open(object.wrapped_content_key, w.master_key(), w.now,
                                     aad::wrapped_content_key());
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  // The right master key with the payload's list still fails, so the associated data binds the
  // envelope to its role.
  EXPECT_FALSE(
      EncryptedEnvelope::open(object.wrapped_content_key, w.master_key(), w.now, aad::payload()));
  const auto content_key = key->expose().first<32>();
  auto plain = EncryptedEnvelope::open(object.payload, content_key, w.now, aad::payload());
  ASSERT_TRUE(plain);
  EXPECT_EQ(testing::text_of(*plain), "secret content");
  EXPECT_FALSE(
      EncryptedEnvelope::open(object.payload, content_key, w.now, aad::wrapped_content_key()));

  const std::vector<std::uint8_t>& label_bytes = *entry.path_encrypted;
  auto label = norvo::json::from_str<EncryptedEnvelope>(norvo::text_view(label_bytes));
  ASSERT_TRUE(label);
  // Re-serialising the parsed label gives back the stored bytes exactly, so the entry holds the
  // envelope's JSON form unchanged.
  EXPECT_EQ(norvo::json::to_string(*label), std::string(label_bytes.begin(), label_bytes.end()));
  // The label is sealed under the master key, not the content key, so paths can be read without
  // unwrapping any object's key.
  EXPECT_EQ(label->key_id, w.master_key_id);
  auto path = EncryptedEnvelope::open(*label, w.master_key(), w.now, aad::object_path());
  ASSERT_TRUE(path);
  EXPECT_EQ(testing::text_of(*path), "dir/file");
}

// The three lists share the product name as their first element and differ only in the role string
// that follows.
TEST(AadTest, ListsDifferOnlyInTheirRole) {
  EXPECT_EQ(aad::payload(), (std::vector<std::string>{"norvobackup", "object-payload"}));
  EXPECT_EQ(aad::wrapped_content_key(),
            (std::vector<std::string>{"norvobackup", "wrapped-content-key"}));
  EXPECT_EQ(aad::object_path(), (std::vector<std::string>{"norvobackup", "object-path"}));
}

}  // namespace
}  // namespace norvobackup
