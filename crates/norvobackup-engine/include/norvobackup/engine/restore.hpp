// Restore: a recorded snapshot, or a whole chain of them, decrypted back into labelled
// plaintext with the master key. Nothing is decrypted before the manifest has verified and the
// object's stored ciphertext has matched its entry; every plaintext is wiped when discarded,
// including everything restored before a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"
#include "norvobackup/contracts/snapshot.hpp"
#include "norvobackup/engine/chain.hpp"
#include "norvobackup/engine/engine_error.hpp"
#include "norvobackup/engine/engine_types.hpp"
#include "norvobackup/engine/verify.hpp"
#include "norvocore/backup/manifest.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/sign.hpp"

namespace norvobackup {

// One restored object. Its plaintext is wiped, with all storage reserved for it, whenever the
// object is discarded; the path label is not secret.
struct RestoredObject {
  norvocore::ObjectId object_id;
  std::optional<std::string> path;
  norvo::SecretBytes plaintext;
};

// Restores the object of one manifest entry: finds it in `objects` (ObjectMissing), checks its
// stored ciphertext against the entry (IntegrityFailed), unwraps its content key with
// `master_key` and opens the payload and the path label (KeyNotProven for any failure there).
// `now` is the current time for envelope expiry. Every error names the entry's object id.
norvo::Result<RestoredObject, EngineError> restore_object(const norvocore::BackupObjectEntry& entry,
                                                          MasterKey master_key,
                                                          const StoredObjectMap& objects,
                                                          const norvocore::Timestamp& now);

// Restores every entry of `signed_manifest`, in manifest order, once the snapshot is found
// live (SnapshotDeleted) and the manifest verifies with `verifying_key`
// (ManifestVerificationFailed). The first failing entry ends the restore.
norvo::Result<std::vector<RestoredObject>, EngineError> restore_snapshot(
    const BackupSnapshot& snapshot, const norvocore::SignedBackupManifest& signed_manifest,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key,
    const StoredObjectMap& objects, const norvocore::Timestamp& now);

// The same, taking the objects over: each payload is opened in place, its ciphertext buffer
// becoming the plaintext (after its last use when the manifest lists an object twice), so no
// second buffer of an object's size is made. Same checks, order and results.
norvo::Result<std::vector<RestoredObject>, EngineError> restore_snapshot(
    const BackupSnapshot& snapshot, const norvocore::SignedBackupManifest& signed_manifest,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key, StoredObjectMap&& objects,
    const norvocore::Timestamp& now);

// Restores the chain that ends at `snapshot`'s manifest, oldest link first, each link's manifest
// verified just before its own objects. Only the tip snapshot is tested for deletion. Labelled
// objects come back in ascending byte order of their labels, a later object replacing an earlier
// one of the same label, followed by the unlabelled objects in the order restored.
norvo::Result<std::vector<RestoredObject>, EngineError> restore_chain(
    const BackupSnapshot& snapshot, const ManifestMap& manifests,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key,
    const StoredObjectMap& objects, const norvocore::Timestamp& now);

// The same, taking the objects over and opening each payload in place after its last use.
norvo::Result<std::vector<RestoredObject>, EngineError> restore_chain(
    const BackupSnapshot& snapshot, const ManifestMap& manifests,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key, StoredObjectMap&& objects,
    const norvocore::Timestamp& now);

}  // namespace norvobackup
