/*
 * Tests backup manifests: the predecessor rule of create, the content hash of the object list, the
 * canonical form that hash and signature cover, signing and verifying, reading signed manifests
 * back from several JSON forms, and checking one entry's bytes by hash and size. The helpers build
 * entries the way the backup run does, each over given ciphertext with a three-byte path label,
 * and Full manifests by default with a fixed time and a fresh key id per call.
 */
#include "norvocore/backup/manifest.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvocore/crypto/canonical.hpp"

namespace norvocore {
namespace {

Timestamp at(std::string_view text) { return Timestamp::from_str(text).value(); }

ProductId product() { return ProductId::from("norvobackup").value(); }

// One entry as the backup run builds it, over `ciphertext`.
BackupObjectEntry entry_over(const std::vector<std::uint8_t>& ciphertext) {
  // Both hashes are BLAKE3 of the ciphertext and both sizes its length, so
  // entry.verify(ciphertext) holds; the label {1,2,3} is what the canonical-form test expects to
  // find as "path_encrypted":[1,2,3].
  BackupObjectEntry entry;
  entry.object_reference.object_id = ObjectId::create();
  entry.object_reference.tenant_id = TenantId::create();
  entry.object_reference.workspace_id = WorkspaceId::create();
  entry.object_reference.product_id = product();
  entry.object_reference.object_kind = ObjectKind::BackupObject;
  entry.object_reference.content_hash = blake3_hash(ciphertext);
  entry.object_reference.ciphertext_size = ciphertext.size();
  entry.object_reference.created_at = at("2024-01-02T03:04:05Z");
  entry.size = ciphertext.size();
  entry.hash = blake3_hash(ciphertext);
  entry.encrypted = true;
  return BackupObjectEntry::with_encrypted_path(std::move(entry), {1, 2, 3});
}

BackupManifest manifest_with(std::vector<BackupObjectEntry> objects,
                             BackupType type = BackupType::Full,
                             std::optional<BackupId> predecessor = std::nullopt) {
  // Each call mints a new manifest id and key id, so two manifests over the same objects differ
  // everywhere except their content hash.
  return BackupManifest::create(product(), type, "norvobackup-job:x", std::move(objects),
                                KeyId::create(), RetentionClass::Operational, predecessor,
                                at("2024-01-02T03:04:05Z"))
      .value();
}

// A deterministic key from 32 equal seed bytes; a different fill gives a different key, which the
// wrong-key case relies on.
SigningKey test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKey::from_bytes(seed);
}

// Every type with and without a predecessor; only Incremental and Differential without one are
// refused, and the message gains the "validation failed: " prefix from CoreError.
TEST(BackupManifestTest, ChainedTypesNeedAPredecessor) {
  const struct {
    BackupType type;
    bool with_predecessor;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {BackupType::Incremental, false,
       "validation failed: Incremental backup requires a predecessor; without one it can never "
       "be restored"},
      {BackupType::Differential, false,
       "validation failed: Differential backup requires a predecessor; without one it can never "
       "be restored"},
      {BackupType::Incremental, true, nullptr},
      {BackupType::Differential, true, nullptr},
      {BackupType::Full, false, nullptr},
      {BackupType::Full, true, nullptr},
      {BackupType::Snapshot, false, nullptr},
      {BackupType::Snapshot, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(norvo::file_name(c.type)) + (c.with_predecessor ? " +pred" : ""));
    const std::optional<BackupId> pred =
        c.with_predecessor ? std::optional(BackupId::create()) : std::nullopt;
    // An empty list and a default time: the predecessor rule is checked before anything is hashed.
    auto m = BackupManifest::create(product(), c.type, "src", {}, KeyId::create(),
                                    RetentionClass::Debug, pred, Timestamp());
    if (c.error) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.error);
    } else {
      ASSERT_TRUE(m) << m.error();
      // Accepted manifests keep the predecessor exactly as given, including one Full or Snapshot
      // does not need.
      EXPECT_EQ(m->predecessor, pred);
    }
  }
}

TEST(BackupManifestTest, NewManifestHashesItsObjectsAndLeavesOwnershipOut) {
  const auto empty = manifest_with({});
  // The canonical text of an empty list is "[]", so the hash is BLAKE3 of those two bytes.
  EXPECT_EQ(empty.content_hash.to_string(), blake3_hash(norvo::byte_view("[]")).to_string());
  EXPECT_FALSE(empty.tenant_id);
  EXPECT_FALSE(empty.workspace_id);
  const std::string json = norvo::json::to_string(empty);
  // Absent optional members are left out of the JSON, not written as null.
  EXPECT_EQ(json.find("tenant_id"), std::string::npos);
  EXPECT_EQ(json.find("workspace_id"), std::string::npos);

  std::vector<BackupObjectEntry> objects{entry_over({9, 9, 9})};
  const auto a = manifest_with(objects);
  const auto b = manifest_with(objects);
  // The ids differ while the hashes agree: the content hash depends only on the objects.
  EXPECT_NE(a.manifest_id, b.manifest_id);
  EXPECT_EQ(a.content_hash, b.content_hash);
  EXPECT_EQ(a.content_hash, blake3_hash(norvo::byte_view(canonical_bytes(objects).value())));
  EXPECT_TRUE(a.verify_content_hash().value());
}

TEST(BackupManifestTest, CanonicalFormSortsMembersAndLeavesAbsentOnesOut) {
  auto entry = entry_over({7});
  const std::string entry_bytes = canonical_bytes(entry).value();
  // Members come sorted by name: "encrypted" first, the nested object_reference closing just
  // before "path_encrypted", and "size" last; the unset restore_hint is left out.
  EXPECT_EQ(entry_bytes.rfind("{\"encrypted\":true,\"hash\":", 0), 0u) << entry_bytes;
  EXPECT_NE(entry_bytes.find("},\"path_encrypted\":[1,2,3],\"size\":1}"), std::string::npos)
      << entry_bytes;
  EXPECT_EQ(entry_bytes.find("restore_hint"), std::string::npos);

  auto manifest = manifest_with({}, BackupType::Snapshot);
  const std::string bytes = canonical_bytes(manifest).value();
  std::vector<std::string> keys;
  // A Snapshot made without a predecessor, tenant or workspace has exactly these nine members.
  const auto tree = canonicalize(norvo::json::to_value(manifest)).value();
  for (const auto& [key, value] : tree.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"backup_type", "content_hash", "created_at",
                                            "encryption_reference", "manifest_id", "objects",
                                            "product_id", "retention_class", "source"}));
  EXPECT_EQ(bytes.find("predecessor"), std::string::npos);
}

TEST(BackupManifestTest, ContentHashNamingSha256NeverMatches) {
  std::vector<BackupObjectEntry> objects{entry_over({1, 2})};
  auto manifest = manifest_with(objects);
  // The right digest input under SHA-256; verify_content_hash recomputes with BLAKE3, so this
  // fails.
  manifest.content_hash = sha256(norvo::byte_view(canonical_bytes(objects).value()));
  EXPECT_FALSE(manifest.verify_content_hash().value());
}

TEST(SignedBackupManifestTest, VerifiesOnlyWhatWasSigned) {
  const auto key = test_key(7);
  const auto vk = key.verifying_key();
  auto manifest = manifest_with({entry_over({1, 2, 3}), entry_over({4})});
  // Set before signing, so the signature covers them.
  manifest.tenant_id = TenantId::create();
  manifest.workspace_id = WorkspaceId::create();
  const auto signed_manifest = BackupManifest::sign(manifest, key).value();
  ASSERT_TRUE(signed_manifest.verify(vk));
  EXPECT_EQ(signed_manifest.manifest, manifest);

  // Another key.
  EXPECT_EQ(signed_manifest.verify(test_key(8).verifying_key()).error().kind(),
            CoreError::Kind::SignatureVerification);

  // A member outside the objects list changed after signing: the hash still holds, the
  // signature does not.
  auto retagged = signed_manifest;
  // Only the signature covers tenant_id, so the content hash still matches and the signature step
  // refuses.
  retagged.manifest.tenant_id = TenantId::create();
  EXPECT_TRUE(retagged.manifest.verify_content_hash().value());
  EXPECT_EQ(retagged.verify(vk).error().message(), "signature verification failed");

  // One byte of a path label changed after signing: caught at the signature step.
  auto relabelled = signed_manifest;
  (*relabelled.manifest.objects[0].path_encrypted)[0] ^= 1;
  EXPECT_EQ(relabelled.verify(vk).error().message(), "signature verification failed");
}

TEST(SignedBackupManifestTest, TextsHoldingTheObjectsMemberDoNotConfuseVerification) {
  // The verifier rebuilds the signed bytes around the object list's own bytes; member text
  // inside a text value must not be taken for the list.
  const auto key = test_key(5);
  // Quotes in a source text are escaped in canonical text, so the verifier's search for the empty
  // objects member finds only the real one; removing an entry after signing then fails at the
  // signature step.
  for (const char* source : {"\"objects\":[]", "\"objects\":[],\"objects\":[]", "objects"}) {
    SCOPED_TRACE(source);
    auto manifest = manifest_with({entry_over({1}), entry_over({2, 3})});
    manifest.source = source;
    auto signed_manifest = BackupManifest::sign(std::move(manifest), key).value();
    EXPECT_TRUE(signed_manifest.verify(key.verifying_key()));
    signed_manifest.manifest.objects.pop_back();
    EXPECT_EQ(signed_manifest.verify(key.verifying_key()).error().message(),
              "signature verification failed");
  }
}

TEST(SignedBackupManifestTest, ObjectsChangedBeforeSigningFailTheContentHash) {
  const auto key = test_key(3);
  auto manifest = manifest_with({entry_over({1, 2, 3})});
  // The stale content hash from create is signed as is, so the signature holds and the
  // content-hash check refuses.
  manifest.objects.push_back(entry_over({5}));
  const auto signed_manifest = BackupManifest::sign(std::move(manifest), key).value();
  EXPECT_EQ(signed_manifest.verify(key.verifying_key()).error().message(),
            "validation failed: backup manifest content hash does not match its object list");
}

TEST(SignedBackupManifestTest, ReadingBackAnyFormKeepsTheSignatureValid) {
  const auto key = test_key(1);
  auto entry = entry_over({1, 2, 3});
  // A non-ASCII hint checks that every printed form reads back to text with the same canonical
  // bytes.
  entry.restore_hint = "caf\xC3\xA9";
  // Incremental with a predecessor, so the optional predecessor member is present in every form.
  auto manifest = manifest_with({entry}, BackupType::Incremental, BackupId::create());
  const auto signed_manifest = BackupManifest::sign(std::move(manifest), key).value();
  ASSERT_TRUE(signed_manifest.verify(key.verifying_key()));

  const std::string pretty = norvo::json::to_string_pretty(signed_manifest);
  const std::string compact = norvo::json::to_string(signed_manifest);
  // The same document with an unknown member and the two members swapped.
  const std::string reordered =
      "{\"extra\":[1,{\"a\":null}],\"signature\":\"" + signed_manifest.signature.to_hex() +
      "\",\"manifest\":" + norvo::json::to_string(signed_manifest.manifest) + "}";
  for (const std::string& text : {pretty, compact, reordered}) {
    auto read = norvo::json::from_str<SignedBackupManifest>(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, signed_manifest);
    // Verification rebuilds canonical bytes from the record read, so layout and member order of
    // the text do not matter.
    EXPECT_TRUE(read->verify(key.verifying_key()));
  }
}

TEST(BackupObjectEntryTest, VerifiesBothHashAndSize) {
  const std::vector<std::uint8_t> data{10, 20, 30, 40};
  auto entry = entry_over(data);
  EXPECT_TRUE(entry.verify(data));

  auto longer = data;
  longer.push_back(0);
  // One extra byte changes both the hash and the length.
  EXPECT_FALSE(entry.verify(longer));

  auto wrong_size = entry;
  wrong_size.size = 5;
  // The hash alone matches, yet the size check still refuses.
  EXPECT_FALSE(wrong_size.verify(data));

  // The right digest under the other algorithm's name does not match.
  auto mislabelled = entry;
  // verify picks SHA-256 from the label, which gives a different digest than the BLAKE3 one
  // stored.
  mislabelled.hash = ContentHash(HashAlgorithm::Sha256, blake3_hash(data).digest());
  EXPECT_FALSE(mislabelled.verify(data));

  auto sha = entry;
  // The size stays 4, so a SHA-256 hash of the same bytes passes.
  sha.hash = sha256(data);
  EXPECT_TRUE(sha.verify(data));
}

TEST(BackupObjectEntryTest, WithEncryptedPathReplacesTheLabel) {
  // Replaces the {1,2,3} label entry_over set.
  auto entry = BackupObjectEntry::with_encrypted_path(entry_over({1}), {4, 5});
  EXPECT_EQ(entry.path_encrypted, (std::vector<std::uint8_t>{4, 5}));
}

}  // namespace
}  // namespace norvocore
