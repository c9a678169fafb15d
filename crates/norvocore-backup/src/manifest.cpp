#include "norvocore/backup/manifest.hpp"

#include <string>
#include <utility>

#include "norvo/base/byte_view.hpp"
#include "norvo/json/codec.hpp"
#include "norvocore/crypto/canonical.hpp"

namespace norvocore {

namespace {

Result<ContentHash, CoreError> hash_objects(const std::vector<BackupObjectEntry>& objects) {
  NORVO_ASSIGN_OR_RETURN(const std::string bytes, canonical_bytes(objects));
  return blake3_hash(norvo::byte_view(bytes));
}

}  // namespace

BackupObjectEntry BackupObjectEntry::with_encrypted_path(BackupObjectEntry entry,
                                                         std::vector<std::uint8_t> bytes) {
  entry.path_encrypted = std::move(bytes);
  return entry;
}

bool BackupObjectEntry::verify(std::span<const std::uint8_t> bytes) const noexcept {
  const ContentHash actual =
      hash.algorithm() == HashAlgorithm::Sha256 ? sha256(bytes) : blake3_hash(bytes);
  // Both comparisons run whatever the first one found.
  const bool hash_ok = actual.ct_eq(hash);
  const bool size_ok = bytes.size() == size;
  return hash_ok & size_ok;
}

Result<BackupManifest, CoreError> BackupManifest::create(ProductId product_id,
                                                         BackupType backup_type, std::string source,
                                                         std::vector<BackupObjectEntry> objects,
                                                         const KeyId& encryption_reference,
                                                         RetentionClass retention_class,
                                                         const std::optional<BackupId>& predecessor,
                                                         const Timestamp& created_at) {
  if ((backup_type == BackupType::Incremental || backup_type == BackupType::Differential) &&
      !predecessor) {
    return norvo::fail(CoreError::validation(
        std::string(norvo::display_name(backup_type)) +
        " backup requires a predecessor; without one it can never be restored"));
  }
  NORVO_ASSIGN_OR_RETURN(ContentHash content_hash, hash_objects(objects));
  BackupManifest manifest;
  manifest.manifest_id = BackupId::create();
  manifest.product_id = std::move(product_id);
  manifest.backup_type = backup_type;
  manifest.created_at = created_at;
  manifest.source = std::move(source);
  manifest.objects = std::move(objects);
  manifest.content_hash = content_hash;
  manifest.encryption_reference = encryption_reference;
  manifest.retention_class = retention_class;
  manifest.predecessor = predecessor;
  return manifest;
}

Result<bool, CoreError> BackupManifest::verify_content_hash() const {
  NORVO_ASSIGN_OR_RETURN(const ContentHash actual, hash_objects(objects));
  return actual.ct_eq(content_hash);
}

Result<SignedBackupManifest, CoreError> BackupManifest::sign(BackupManifest manifest,
                                                             const SigningKey& signing_key) {
  NORVO_ASSIGN_OR_RETURN(const std::string bytes, canonical_bytes(manifest));
  const Signature signature = signing_key.sign(norvo::byte_view(bytes));
  return SignedBackupManifest{std::move(manifest), signature};
}

Result<void, CoreError> SignedBackupManifest::verify(const VerifyingKey& verifying_key) const {
  NORVO_ASSIGN_OR_RETURN(const std::string bytes, canonical_bytes(manifest));
  NORVO_TRY(verifying_key.verify_bytes(norvo::byte_view(bytes), signature));
  NORVO_ASSIGN_OR_RETURN(const bool hash_ok, manifest.verify_content_hash());
  if (!hash_ok) {
    return norvo::fail(
        CoreError::validation("backup manifest content hash does not match its object list"));
  }
  return {};
}

}  // namespace norvocore
