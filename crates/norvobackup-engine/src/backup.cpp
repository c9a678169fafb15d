#include "norvobackup/engine/backup.hpp"

#include <optional>
#include <utility>

#include "norvo/base/byte_view.hpp"
#include "norvo/base/parallel.hpp"
#include "norvo/json/json.hpp"
#include "norvobackup/engine/aad.hpp"
#include "norvocore/contracts/random.hpp"
#include "norvocore/crypto/envelope.hpp"
#include "norvocore/crypto/hash.hpp"

namespace norvobackup {
namespace {

using norvo::fail;
using norvo::Result;

using SealedObject = std::pair<StoredObject, norvocore::BackupObjectEntry>;
using norvocore::EncryptedEnvelope;

// Everything random one object needs, drawn in one call into memory that wipes itself: the
// content key, its key id, the object id, and the id and nonce of each of the three envelopes.
class ObjectRandomness {
 public:
  ObjectRandomness() noexcept {
    norvocore::fill_random_or_exit(bytes_.expose_mut(), norvocore::kKeyRandomFailure);
  }
  // The content key, taken out: zeros stay in its place here.
  ObjectContentKey take_content_key() noexcept {
    return ObjectContentKey::take_over(
        bytes_.expose_mut().subspan<kContentKey, ObjectContentKey::kBytes>());
  }
  norvocore::KeyId content_key_id() const noexcept {
    return id_at<kContentKeyId, norvocore::KeyId>();
  }
  norvocore::ObjectId object_id() const noexcept { return id_at<kObjectId, norvocore::ObjectId>(); }
  EncryptedEnvelope::Fresh payload() const noexcept { return fresh_at<kPayload>(); }
  EncryptedEnvelope::Fresh wrapped_key() const noexcept { return fresh_at<kWrappedKey>(); }
  EncryptedEnvelope::Fresh label() const noexcept { return fresh_at<kLabel>(); }

 private:
  static constexpr std::size_t kContentKey = 0;
  static constexpr std::size_t kContentKeyId = kContentKey + ObjectContentKey::kBytes;
  static constexpr std::size_t kObjectId = kContentKeyId + norvocore::Uuid::kBytes;
  static constexpr std::size_t kPayload = kObjectId + norvocore::Uuid::kBytes;
  static constexpr std::size_t kWrappedKey = kPayload + EncryptedEnvelope::kFreshBytes;
  static constexpr std::size_t kLabel = kWrappedKey + EncryptedEnvelope::kFreshBytes;
  static constexpr std::size_t kBytes = kLabel + EncryptedEnvelope::kFreshBytes;

  template <std::size_t At, class Id>
  Id id_at() const noexcept {
    return Id(norvocore::Uuid::v4_from(bytes_.expose().subspan<At, norvocore::Uuid::kBytes>()));
  }
  template <std::size_t At>
  EncryptedEnvelope::Fresh fresh_at() const noexcept {
    return bytes_.expose().subspan<At, EncryptedEnvelope::kFreshBytes>();
  }

  norvo::SecretArray<kBytes> bytes_;
};

// Seals one file whose content `seal_payload(key, key_id, fresh)` seals under the fresh content
// key, with `fresh` as the payload envelope's randomness.
template <class SealPayload>
Result<SealedObject, EngineError> seal_object(std::string_view label, SealPayload seal_payload,
                                              const norvocore::TenantId& tenant_id,
                                              const norvocore::WorkspaceId& workspace_id,
                                              norvocore::ProductId product_id, MasterKey master_key,
                                              const norvocore::KeyId& master_key_id,
                                              const norvocore::Timestamp& now) {
  // The content key and the rest of the randomness wipe themselves when they go out of scope,
  // on every path.
  ObjectRandomness random;
  const ObjectContentKey content_key = random.take_content_key();
  const norvocore::KeyId content_key_id = random.content_key_id();

  auto payload = seal_payload(content_key.expose(), content_key_id, random.payload());
  if (!payload) return fail(EngineError::object_build_failed(std::move(payload).error()));
  auto wrapped_key =
      EncryptedEnvelope::seal(content_key.expose(), master_key, master_key_id, now, std::nullopt,
                              aad::wrapped_content_key(), random.wrapped_key());
  if (!wrapped_key) return fail(EngineError::object_build_failed(std::move(wrapped_key).error()));
  auto sealed_label =
      EncryptedEnvelope::seal(norvo::byte_view(label), master_key, master_key_id, now, std::nullopt,
                              aad::object_path(), random.label());
  if (!sealed_label) {
    return fail(EngineError::object_build_failed(std::move(sealed_label).error()));
  }
  const std::string label_json = norvo::json::to_string(*sealed_label);
  std::vector<std::uint8_t> path_encrypted(label_json.begin(), label_json.end());

  const norvocore::ContentHash hash = norvocore::blake3_hash(payload->ciphertext);
  const auto size = static_cast<std::uint64_t>(payload->ciphertext.size());

  norvocore::ObjectReference reference{
      .object_id = random.object_id(),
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

// The run around the sealing of its files: `seal_file(i, payload_threads)` seals the i-th of
// `count`, its payload on up to `payload_threads` threads.
template <class SealFile>
Result<BackupRunOutcome, EngineError> run_sealing(const BackupRequest& request, std::size_t count,
                                                  SealFile seal_file) {
  const BackupJob& job = request.job;
  const BackupTarget& target = request.target;
  const norvocore::Timestamp& now = request.now;
  if (!job.enabled) return fail(EngineError::job_disabled(job.id));
  if (target.status != TargetStatus::Active) return fail(EngineError::target_disabled(target.id));

  BackupRun run = BackupRun::queued(job.id, target.id, now);

  // The files are independent of each other: they are sealed on a few threads. The first
  // failure in input order is the one reported; every file before it has been sealed then. The
  // cores the files leave idle go to each file's payload: a run of one large file seals it on all
  // of them, a run of as many files as cores gives each file one, so a run never starts more
  // threads than there are cores.
  const norvo::ThreadSplit threads = norvo::split_threads(count);
  auto sealed = norvo::collect_in_parallel(
      count, threads.across, [&](std::size_t i) { return seal_file(i, threads.within); });
  std::vector<StoredObject> objects;
  std::vector<norvocore::BackupObjectEntry> entries;
  objects.reserve(count);
  entries.reserve(count);
  for (auto& slot : sealed) {
    // Every slot up to the first failure is filled.
    if (!*slot) return fail(std::move(*slot).error());
    objects.push_back(std::move((*slot)->first));
    entries.push_back(std::move((*slot)->second));
    slot.reset();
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

  // The run was queued above, so its move to succeeded is always allowed.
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
    MasterKey master_key, const norvocore::KeyId& master_key_id, const norvocore::Timestamp& now,
    std::size_t payload_threads) {
  return seal_object(
      file.label,
      [&](EncryptedEnvelope::Key key, const norvocore::KeyId& key_id,
          EncryptedEnvelope::Fresh fresh) {
        return EncryptedEnvelope::seal(file.content, key, key_id, now, std::nullopt, aad::payload(),
                                       fresh, payload_threads);
      },
      tenant_id, workspace_id, std::move(product_id), master_key, master_key_id, now);
}

Result<BackupRunOutcome, EngineError> run_backup(const BackupRequest& request) {
  return run_sealing(request, request.files.size(), [&](std::size_t i, std::size_t threads) {
    return encrypt_object(request.files[i], request.job.tenant_id, request.job.workspace_id,
                          request.product_id, request.master_key, request.master_key_id,
                          request.now, threads);
  });
}

Result<BackupRunOutcome, EngineError> run_backup(const BackupRequest& request,
                                                 std::vector<OwnedInputFile> files) {
  const std::size_t borrowed = request.files.size();
  return run_sealing(request, borrowed + files.size(), [&](std::size_t i, std::size_t threads) {
    if (i < borrowed) {
      return encrypt_object(request.files[i], request.job.tenant_id, request.job.workspace_id,
                            request.product_id, request.master_key, request.master_key_id,
                            request.now, threads);
    }
    OwnedInputFile& file = files[i - borrowed];
    return seal_object(
        file.label,
        [&](EncryptedEnvelope::Key key, const norvocore::KeyId& key_id,
            EncryptedEnvelope::Fresh fresh) {
          return EncryptedEnvelope::seal_in_place(std::move(file.content), key, key_id, request.now,
                                                  std::nullopt, aad::payload(), fresh, threads);
        },
        request.job.tenant_id, request.job.workspace_id, request.product_id, request.master_key,
        request.master_key_id, request.now);
  });
}

}  // namespace norvobackup
