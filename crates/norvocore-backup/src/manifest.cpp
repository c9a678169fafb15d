#include "norvocore/backup/manifest.hpp"

#include <optional>
#include <string>
#include <string_view>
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

struct SplicedBytes {
  std::string manifest;
  ContentHash objects_hash;
};

// More than the canonical text of `objects` takes: a byte of a sealed label is at most four
// bytes of text, and the other members of an entry fit in the rest. Room reserved and not
// written costs no memory; growing the text as it is written would copy it again and again.
std::size_t canonical_size_bound(const std::vector<BackupObjectEntry>& objects) {
  constexpr std::size_t kEntryMembers = 1024;
  std::size_t bound = 2;
  for (const BackupObjectEntry& entry : objects) {
    bound += kEntryMembers + (entry.path_encrypted ? 4 * entry.path_encrypted->size() : 0);
  }
  return bound;
}

// The canonical bytes of `manifest` with the object list written only once, straight into
// them: the bytes of the manifest without objects, the list's own canonical bytes (hashed where
// they stand) in place of its empty array. Canonical text is written the same nested or alone,
// so the result equals canonical_bytes(manifest). Empty when either part is refused: the caller
// then writes the manifest whole, for the refusal canonical_bytes gives.
std::optional<SplicedBytes> spliced_canonical_bytes(const BackupManifest& manifest) {
  BackupManifest shell;
  shell.manifest_id = manifest.manifest_id;
  shell.product_id = manifest.product_id;
  shell.tenant_id = manifest.tenant_id;
  shell.workspace_id = manifest.workspace_id;
  shell.backup_type = manifest.backup_type;
  shell.created_at = manifest.created_at;
  shell.source = manifest.source;
  shell.content_hash = manifest.content_hash;
  shell.encryption_reference = manifest.encryption_reference;
  shell.retention_class = manifest.retention_class;
  shell.predecessor = manifest.predecessor;
  auto outer = canonical_bytes(shell);
  if (!outer) return std::nullopt;
  // Quotes inside texts are escaped, so the member can only be the manifest's own.
  constexpr std::string_view kEmpty = "\"objects\":[]";
  const std::size_t at = outer->find(kEmpty);
  if (at == std::string::npos || outer->find(kEmpty, at + 1) != std::string::npos) {
    return std::nullopt;
  }
  const std::size_t array_at = at + kEmpty.size() - 2;
  SplicedBytes out;
  out.manifest.reserve(outer->size() + canonical_size_bound(manifest.objects));
  out.manifest.append(*outer, 0, array_at);
  {
    norvo::json::Writer w(out.manifest, norvo::json::CanonicalForm{&normalize_text});
    norvo::json::write(w, manifest.objects);
    if (w.canonical_refused()) return std::nullopt;
  }
  out.objects_hash = blake3_hash(norvo::byte_view(out.manifest).subspan(array_at));
  out.manifest.append(*outer, array_at + 2);
  return out;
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
  std::string bytes;
  std::optional<ContentHash> objects_hash;
  if (auto spliced = spliced_canonical_bytes(manifest)) {
    bytes = std::move(spliced->manifest);
    objects_hash = spliced->objects_hash;
  } else {
    NORVO_ASSIGN_OR_RETURN(bytes, canonical_bytes(manifest));
  }
  NORVO_TRY(verifying_key.verify_bytes(norvo::byte_view(bytes), signature));
  bool hash_ok = false;
  if (objects_hash) {
    hash_ok = objects_hash->ct_eq(manifest.content_hash);
  } else {
    NORVO_ASSIGN_OR_RETURN(hash_ok, manifest.verify_content_hash());
  }
  if (!hash_ok) {
    return norvo::fail(
        CoreError::validation("backup manifest content hash does not match its object list"));
  }
  return {};
}

}  // namespace norvocore
