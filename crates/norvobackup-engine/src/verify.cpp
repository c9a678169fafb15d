/*
 * Checks a signed backup manifest against what a store holds, given either as full stored objects
 * or as precomputed payload digests. Both verify_snapshot overloads forward to one template, and
 * the map type picks the matching find_for and matches overloads. The signature is checked first;
 * if it fails, no entry is examined and the result reports zero chunks and zero bytes. Otherwise
 * each entry is looked up. A match is counted, and a non-match is recorded as missing or as
 * failing integrity, giving one reason per bad entry.
 */
#include "norvobackup/engine/verify.hpp"

#include <cstdint>
#include <vector>

namespace norvobackup {
namespace {

// Stored objects are keyed by object id alone.
StoredObjectMap::const_iterator find_for(const norvocore::BackupObjectEntry& entry,
                                         const StoredObjectMap& objects) {
  return objects.find(entry.object_reference.object_id);
}

// Digests are keyed by object id and hash algorithm, so a digest made with a different algorithm
// than the entry's is reported as ObjectMissing, not as an integrity failure.
PayloadDigestMap::const_iterator find_for(const norvocore::BackupObjectEntry& entry,
                                          const PayloadDigestMap& digests) {
  return digests.find(PayloadDigestKey(entry.object_reference.object_id, entry.hash.algorithm()));
}

bool matches(const norvocore::BackupObjectEntry& entry, const StoredObject& object) {
  // A stored object is judged by its ciphertext payload, through the entry's own verify.
  return entry.verify(object.payload.ciphertext);
}

bool matches(const norvocore::BackupObjectEntry& entry, const PayloadDigest& digest) {
  // Both comparisons always run, as in BackupObjectEntry::verify.
  const bool same_hash = digest.hash == entry.hash;
  const bool same_size = digest.size == entry.size;
  return same_hash && same_size;
}

template <class Map>
VerificationResult verify_entries(const norvocore::SignedBackupManifest& signed_manifest,
                                  const norvocore::VerifyingKey& verifying_key,
                                  const Map& found_by_id, const norvocore::Timestamp& checked_at) {
  const norvocore::BackupManifest& manifest = signed_manifest.manifest;
  if (!signed_manifest.verify(verifying_key)) {
    return VerificationResult::failed(
        manifest.manifest_id, 0, 0, {VerificationReasonCode::ManifestSignatureInvalid}, checked_at);
  }
  std::uint32_t chunks = 0;
  std::uint64_t bytes = 0;
  std::vector<VerificationReasonCode> reasons;
  // Entries are checked in manifest order and reason codes may repeat; for example, two missing
  // objects give two ObjectMissing codes.
  for (const norvocore::BackupObjectEntry& entry : manifest.objects) {
    auto found = find_for(entry, found_by_id);
    if (found == found_by_id.end()) {
      reasons.push_back(VerificationReasonCode::ObjectMissing);
    } else if (matches(entry, found->second)) {
      // Only matching entries add to the totals. With entries of 10 and 20 bytes where the second
      // mismatches, the result reports 1 chunk and 10 bytes.
      ++chunks;
      bytes += entry.size;
    } else {
      reasons.push_back(VerificationReasonCode::ChunkIntegrityFailed);
    }
  }
  // Passing needs every entry to match. A validly signed manifest with no entries passes with 0
  // chunks and 0 bytes.
  if (reasons.empty()) {
    return VerificationResult::passed(manifest.manifest_id, chunks, bytes, checked_at);
  }
  return VerificationResult::failed(manifest.manifest_id, chunks, bytes, std::move(reasons),
                                    checked_at);
}

}  // namespace

VerificationResult verify_snapshot(const norvocore::SignedBackupManifest& signed_manifest,
                                   const norvocore::VerifyingKey& verifying_key,
                                   const StoredObjectMap& objects,
                                   const norvocore::Timestamp& checked_at) {
  return verify_entries(signed_manifest, verifying_key, objects, checked_at);
}

VerificationResult verify_snapshot(const norvocore::SignedBackupManifest& signed_manifest,
                                   const norvocore::VerifyingKey& verifying_key,
                                   const PayloadDigestMap& digests,
                                   const norvocore::Timestamp& checked_at) {
  return verify_entries(signed_manifest, verifying_key, digests, checked_at);
}

}  // namespace norvobackup
