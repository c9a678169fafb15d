// Backup manifests: the signed inventory of one backup. Each entry lists one stored object (its
// reference, the size and hash of its stored payload ciphertext, its sealed path label); the
// manifest adds the kind of backup, its predecessor, its retention class and the id of the
// master key that sealed every content key and path label. The content hash covers the
// canonical JSON of the entries; the signature covers the canonical JSON of the whole manifest.
// No input or output and no clock: every time is handed in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/json/codec.hpp"
#include "norvocore/backup/backup_type.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/hash.hpp"
#include "norvocore/crypto/sign.hpp"
#include "norvocore/error/error.hpp"
#include "norvocore/object/object.hpp"
#include "norvocore/retention/retention.hpp"

namespace norvocore {

struct SignedBackupManifest;

// One object listed in a manifest. Built member by member by the backup run.
struct BackupObjectEntry {
  ObjectReference object_reference;
  // Number of bytes `hash` covers: the length of the stored payload ciphertext.
  std::uint64_t size = 0;
  // Hash of those bytes; BLAKE3 when written by this system, either algorithm when checked.
  ContentHash hash;
  // Whether the listed bytes are ciphertext; always true when written by this system.
  bool encrypted = true;
  // The sealed path label: the bytes of the compact JSON of an EncryptedEnvelope. Opaque here.
  std::optional<std::vector<std::uint8_t>> path_encrypted;
  std::optional<std::string> restore_hint;

  // The entry with its path label set to `bytes`, replacing any earlier one.
  static BackupObjectEntry with_encrypted_path(BackupObjectEntry entry,
                                               std::vector<std::uint8_t> bytes);

  // True when `bytes` (the stored payload ciphertext) hash to `hash` under the algorithm it
  // names and their length equals `size`. Both checks always run.
  bool verify(std::span<const std::uint8_t> bytes) const noexcept;

  static constexpr std::string_view json_name = "BackupObjectEntry";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("object_reference", &BackupObjectEntry::object_reference),
        norvo::json::field("size", &BackupObjectEntry::size),
        norvo::json::field("hash", &BackupObjectEntry::hash),
        norvo::json::field("encrypted", &BackupObjectEntry::encrypted),
        norvo::json::optional_field("path_encrypted", &BackupObjectEntry::path_encrypted),
        norvo::json::optional_field("restore_hint", &BackupObjectEntry::restore_hint),
    };
  }

  friend bool operator==(const BackupObjectEntry&, const BackupObjectEntry&) = default;
};

struct BackupManifest {
  BackupId manifest_id;
  ProductId product_id;
  // Absent after create; the backup run sets both before signing.
  std::optional<TenantId> tenant_id;
  std::optional<WorkspaceId> workspace_id;
  BackupType backup_type = BackupType::Full;
  Timestamp created_at;
  // Where the backup came from ("norvobackup-job:" and the job id for a backup run).
  std::string source;
  // The entries in the order the objects were made; may be empty.
  std::vector<BackupObjectEntry> objects;
  // BLAKE3 hash of the canonical JSON of `objects`, computed once by create.
  ContentHash content_hash;
  // Id of the master key that sealed every content key and path label listed.
  KeyId encryption_reference;
  RetentionClass retention_class = RetentionClass::Operational;
  // Manifest id of the backup this one builds on.
  std::optional<BackupId> predecessor;

  // A manifest with a fresh id, the content hash of `objects`, and tenant and workspace
  // absent. Refuses an incremental or differential backup without a predecessor with
  // CoreError::Validation "{type} backup requires a predecessor; without one it can never be
  // restored". The predecessor id is not looked up here.
  static Result<BackupManifest, CoreError> create(ProductId product_id, BackupType backup_type,
                                                  std::string source,
                                                  std::vector<BackupObjectEntry> objects,
                                                  const KeyId& encryption_reference,
                                                  RetentionClass retention_class,
                                                  const std::optional<BackupId>& predecessor,
                                                  const Timestamp& created_at);

  // True when content_hash is the BLAKE3 hash of the canonical JSON of `objects` (compared in
  // constant time; a hash naming sha256 never matches).
  Result<bool, CoreError> verify_content_hash() const;

  // Signs the canonical JSON of the whole manifest with Ed25519; the result owns the manifest.
  static Result<SignedBackupManifest, CoreError> sign(BackupManifest manifest,
                                                      const SigningKey& signing_key);

  static constexpr std::string_view json_name = "BackupManifest";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("manifest_id", &BackupManifest::manifest_id),
        norvo::json::field("product_id", &BackupManifest::product_id),
        norvo::json::optional_field("tenant_id", &BackupManifest::tenant_id),
        norvo::json::optional_field("workspace_id", &BackupManifest::workspace_id),
        norvo::json::field("backup_type", &BackupManifest::backup_type),
        norvo::json::field("created_at", &BackupManifest::created_at),
        norvo::json::field("source", &BackupManifest::source),
        norvo::json::field("objects", &BackupManifest::objects),
        norvo::json::field("content_hash", &BackupManifest::content_hash),
        norvo::json::field("encryption_reference", &BackupManifest::encryption_reference),
        norvo::json::field("retention_class", &BackupManifest::retention_class),
        norvo::json::optional_field("predecessor", &BackupManifest::predecessor),
    };
  }

  friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
};

// A manifest with its Ed25519 signature over the manifest's canonical JSON. Built only by
// BackupManifest::sign or by the JSON reader.
struct SignedBackupManifest {
  BackupManifest manifest;
  Signature signature;

  // Rebuilds the canonical bytes from the record in memory, checks the signature
  // (CoreError::SignatureVerification), then the content hash (CoreError::Validation "backup
  // manifest content hash does not match its object list"). The first failure is returned.
  Result<void, CoreError> verify(const VerifyingKey& verifying_key) const;

  static constexpr std::string_view json_name = "SignedBackupManifest";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("manifest", &SignedBackupManifest::manifest),
        norvo::json::field("signature", &SignedBackupManifest::signature),
    };
  }

  friend bool operator==(const SignedBackupManifest&, const SignedBackupManifest&) = default;
};

}  // namespace norvocore
