#include "norvobackup/engine/backup.hpp"

#include <utility>

#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvobackup/engine/aad.hpp"
#include "norvocore/crypto/envelope.hpp"
#include "norvocore/crypto/hash.hpp"

namespace norvobackup {
namespace {

using norvo::fail;
using norvo::Result;

using SealedObject = std::pair<StoredObject, norvocore::BackupObjectEntry>;

// Seals one file whose content `seal_payload(key, key_id)` seals under the fresh content key.
template <class SealPayload>
Result<SealedObject, EngineError> seal_object(std::string_view label, SealPayload seal_payload,
                                              const norvocore::TenantId& tenant_id,
                                              const norvocore::WorkspaceId& workspace_id,
                                              norvocore::ProductId product_id, MasterKey master_key,
                                              const norvocore::KeyId& master_key_id,
                                              const norvocore::Timestamp& now) {
  // The content key wipes itself when it goes out of scope, on every path out of here.
  const ObjectContentKey content_key = ObjectContentKey::generate();
  const norvocore::KeyId content_key_id = norvocore::KeyId::create();

  auto payload = seal_payload(content_key.expose(), content_key_id);
  if (!payload) return fail(EngineError::object_build_failed(std::move(payload).error()));
  auto wrapped_key =
      norvocore::EncryptedEnvelope::seal(content_key.expose(), master_key, master_key_id, now,
                                         std::nullopt, aad::wrapped_content_key());
  if (!wrapped_key) return fail(EngineError::object_build_failed(std::move(wrapped_key).error()));
  auto sealed_label = norvocore::EncryptedEnvelope::seal(
      norvo::byte_view(label), master_key, master_key_id, now, std::nullopt, aad::object_path());
  if (!sealed_label) {
    return fail(EngineError::object_build_failed(std::move(sealed_label).error()));
  }
  const std::string label_json = norvo::json::to_string(*sealed_label);
  std::vector<std::uint8_t> path_encrypted(label_json.begin(), label_json.end());

  const norvocore::ContentHash hash = norvocore::blake3_hash(payload->ciphertext);
  const auto size = static_cast<std::uint64_t>(payload->ciphertext.size());

  norvocore::ObjectReference reference{
      .object_id = norvocore::ObjectId::create(),
      .tenant_id = tenant_id,
      .workspace_id = workspace_id,
      .product_id = std::move(product_id),
      .object_kind = norvocore::ObjectKind::BackupObject,
      .content_hash = hash,
      .ciphertext_size = size,
      .storage_backend_hint = std::nullopt,
      .manifest_hash = std::nullopt,
      .created_at = now,
      .expires_at = std::nullopt,
  };
  norvocore::BackupObjectEntry entry{
      .object_reference = reference,
      .size = size,
      .hash = hash,
      .encrypted = true,
      .path_encrypted = std::nullopt,
      .restore_hint = std::nullopt,
  };
  entry = norvocore::BackupObjectEntry::with_encrypted_path(std::move(entry),
                                                            std::move(path_encrypted));
  StoredObject stored{
      .object_reference = std::move(reference),
      .payload = std::move(*payload),
      .wrapped_content_key = std::move(*wrapped_key),
  };
  return std::pair{std::move(stored), std::move(entry)};
}

// The run around the sealing of its files: `seal_file(i)` seals the i-th of `count`.
template <class SealFile>
Result<BackupRunOutcome, EngineError> run_sealing(const BackupRequest& request, std::size_t count,
                                                  SealFile seal_file) {
  const BackupJob& job = request.job;
  const BackupTarget& target = request.target;
  const norvocore::Timestamp& now = request.now;
  if (!job.enabled) return fail(EngineError::job_disabled(job.id));
  if (target.status != TargetStatus::Active) return fail(EngineError::target_disabled(target.id));

  BackupRun run = BackupRun::queued(job.id, target.id, now);

  std::vector<StoredObject> objects;
  std::vector<norvocore::BackupObjectEntry> entries;
  objects.reserve(count);
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    NORVO_ASSIGN_OR_RETURN(SealedObject sealed, seal_file(i));
    objects.push_back(std::move(sealed.first));
    entries.push_back(std::move(sealed.second));
  }

  auto manifest = norvocore::BackupManifest::create(
      request.product_id, job.backup_type, "norvobackup-job:" + job.id.to_string(),
      std::move(entries), request.master_key_id, job.retention_class, request.predecessor, now);
  if (!manifest) return fail(EngineError::manifest_failed(std::move(manifest).error()));
  manifest->tenant_id = job.tenant_id;
  manifest->workspace_id = job.workspace_id;
  auto signed_manifest = norvocore::BackupManifest::sign(std::move(*manifest), request.signing_key);
  if (!signed_manifest) {
    return fail(EngineError::manifest_failed(std::move(signed_manifest).error()));
  }

  switch (run.status) {
    case BackupRunStatus::Queued:
    case BackupRunStatus::Running:
    case BackupRunStatus::BlockedByPolicy:
      break;
    case BackupRunStatus::Succeeded:
    case BackupRunStatus::Failed:
    case BackupRunStatus::Cancelled:
    case BackupRunStatus::VerificationFailed:
      return fail(EngineError::run_transition_refused(run.id, run.status));
  }
  std::uint64_t bytes_written = 0;
  for (const auto& entry : signed_manifest->manifest.objects) bytes_written += entry.size;
  run.status = BackupRunStatus::Succeeded;
  run.completed_at = now;
  run.bytes_written = bytes_written;
  run.chunks_written = static_cast<std::uint32_t>(signed_manifest->manifest.objects.size());
  run.manifest_id = signed_manifest->manifest.manifest_id;

  BackupSnapshot snapshot{
      .manifest_id = signed_manifest->manifest.manifest_id,
      .job_id = job.id,
      .run_id = run.id,
      .retention_class = job.retention_class,
      .created_at = now,
      .legal_hold = false,
      .deleted_at = std::nullopt,
  };
  return BackupRunOutcome{std::move(*signed_manifest), std::move(objects), std::move(run),
                          std::move(snapshot)};
}

}  // namespace

Result<SealedObject, EngineError> encrypt_object(
    const InputFile& file, const norvocore::TenantId& tenant_id,
    const norvocore::WorkspaceId& workspace_id, norvocore::ProductId product_id,
    MasterKey master_key, const norvocore::KeyId& master_key_id, const norvocore::Timestamp& now) {
  return seal_object(
      file.label,
      [&](norvocore::EncryptedEnvelope::Key key, const norvocore::KeyId& key_id) {
        return norvocore::EncryptedEnvelope::seal(file.content, key, key_id, now, std::nullopt,
                                                  aad::payload());
      },
      tenant_id, workspace_id, std::move(product_id), master_key, master_key_id, now);
}

Result<BackupRunOutcome, EngineError> run_backup(const BackupRequest& request) {
  return run_sealing(request, request.files.size(), [&](std::size_t i) {
    return encrypt_object(request.files[i], request.job.tenant_id, request.job.workspace_id,
                          request.product_id, request.master_key, request.master_key_id,
                          request.now);
  });
}

Result<BackupRunOutcome, EngineError> run_backup(const BackupRequest& request,
                                                 std::vector<OwnedInputFile> files) {
  const std::size_t borrowed = request.files.size();
  return run_sealing(request, borrowed + files.size(), [&](std::size_t i) {
    if (i < borrowed) {
      return encrypt_object(request.files[i], request.job.tenant_id, request.job.workspace_id,
                            request.product_id, request.master_key, request.master_key_id,
                            request.now);
    }
    OwnedInputFile& file = files[i - borrowed];
    return seal_object(
        file.label,
        [&](norvocore::EncryptedEnvelope::Key key, const norvocore::KeyId& key_id) {
          return norvocore::EncryptedEnvelope::seal_in_place(
              std::move(file.content), key, key_id, request.now, std::nullopt, aad::payload());
        },
        request.job.tenant_id, request.job.workspace_id, request.product_id, request.master_key,
        request.master_key_id, request.now);
  });
}

}  // namespace norvobackup
