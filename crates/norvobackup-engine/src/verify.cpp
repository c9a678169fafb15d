#include "norvobackup/engine/verify.hpp"

#include <cstdint>
#include <vector>

namespace norvobackup {

VerificationResult verify_snapshot(const norvocore::SignedBackupManifest& signed_manifest,
                                   const norvocore::VerifyingKey& verifying_key,
                                   const StoredObjectMap& objects,
                                   const norvocore::Timestamp& checked_at) {
  const norvocore::BackupManifest& manifest = signed_manifest.manifest;
  if (!signed_manifest.verify(verifying_key)) {
    return VerificationResult::failed(
        manifest.manifest_id, 0, 0, {VerificationReasonCode::ManifestSignatureInvalid}, checked_at);
  }
  std::uint32_t chunks = 0;
  std::uint64_t bytes = 0;
  std::vector<VerificationReasonCode> reasons;
  for (const norvocore::BackupObjectEntry& entry : manifest.objects) {
    auto found = objects.find(entry.object_reference.object_id);
    if (found == objects.end()) {
      reasons.push_back(VerificationReasonCode::ObjectMissing);
    } else if (entry.verify(found->second.payload.ciphertext)) {
      ++chunks;
      bytes += entry.size;
    } else {
      reasons.push_back(VerificationReasonCode::ChunkIntegrityFailed);
    }
  }
  if (reasons.empty()) {
    return VerificationResult::passed(manifest.manifest_id, chunks, bytes, checked_at);
  }
  return VerificationResult::failed(manifest.manifest_id, chunks, bytes, std::move(reasons),
                                    checked_at);
}

}  // namespace norvobackup
