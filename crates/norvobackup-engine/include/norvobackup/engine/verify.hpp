// Snapshot verification without key material: the manifest's signature and content hash, then
// every listed object's stored payload ciphertext against its manifest entry.
#pragma once

#include "norvobackup/contracts/object.hpp"
#include "norvobackup/contracts/verification.hpp"
#include "norvobackup/engine/engine_types.hpp"
#include "norvocore/backup/manifest.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/sign.hpp"

namespace norvobackup {

// Checks `signed_manifest` with `verifying_key` and each of its entries against `objects`. Never
// fails: a manifest that does not verify gives Failed with the single reason
// ManifestSignatureInvalid and nothing else looked at; otherwise each entry whose object is
// absent adds ObjectMissing and each whose ciphertext does not match adds ChunkIntegrityFailed,
// in manifest order, while the intact ones are counted. Nothing is decrypted.
VerificationResult verify_snapshot(const norvocore::SignedBackupManifest& signed_manifest,
                                   const norvocore::VerifyingKey& verifying_key,
                                   const StoredObjectMap& objects,
                                   const norvocore::Timestamp& checked_at);

// The same verification over the digests instead of the objects, with the same result: an
// entry passes when its object's digest has the entry's size and hash.
VerificationResult verify_snapshot(const norvocore::SignedBackupManifest& signed_manifest,
                                   const norvocore::VerifyingKey& verifying_key,
                                   const PayloadDigestMap& digests,
                                   const norvocore::Timestamp& checked_at);

}  // namespace norvobackup
