// Snapshot verification without key material: the manifest's signature and content hash, then
// every listed object's stored payload ciphertext against its manifest entry.
#pragma once

#include <map>

#include "norvobackup/contracts/object.hpp"
#include "norvobackup/contracts/verification.hpp"
#include "norvocore/backup/manifest.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/sign.hpp"

namespace norvobackup {

// The stored objects gathered for a verification or a restore, by object id. An object whose
// file does not exist is simply left out.
using StoredObjectMap = std::map<norvocore::ObjectId, StoredObject>;

// Checks `signed_manifest` with `verifying_key` and each of its entries against `objects`. Never
// fails: a manifest that does not verify gives Failed with the single reason
// ManifestSignatureInvalid and nothing else looked at; otherwise each entry whose object is
// absent adds ObjectMissing and each whose ciphertext does not match adds ChunkIntegrityFailed,
// in manifest order, while the intact ones are counted. Nothing is decrypted.
VerificationResult verify_snapshot(const norvocore::SignedBackupManifest& signed_manifest,
                                   const norvocore::VerifyingKey& verifying_key,
                                   const StoredObjectMap& objects,
                                   const norvocore::Timestamp& checked_at);

}  // namespace norvobackup
