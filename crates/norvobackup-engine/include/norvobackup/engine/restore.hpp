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

// A restore opened a few objects at a time, for a caller that cannot hold every object of a
// snapshot or chain at once. It opens the entries that restore_snapshot or restore_chain opens,
// with the same checks, and tells in which order that restore returns them. Opening the entries
// in ascending order in parts, then check_remaining_links, meets every check in the order of the
// whole restore; an entry may be opened again later (to write its plaintext once every object
// has been seen), each time with every check of its own. The manifests, the manifest map and the
// master key are the caller's and must outlive it.
class RestoreInParts {
 public:
  // One entry of the restore, in the order the whole restore opens them: its link (the index in
  // the chain, oldest first; 0 for a snapshot), that link's manifest and the entry in it.
  struct Step {
    std::size_t link = 0;
    const norvocore::SignedBackupManifest* manifest = nullptr;
    const norvocore::BackupObjectEntry* entry = nullptr;
  };

  // One link of the restore: its manifest id and its recorded manifest, null when none is
  // recorded (the chain is broken there).
  struct Link {
    norvocore::BackupId id;
    const norvocore::SignedBackupManifest* manifest = nullptr;
  };

  // The restore of `signed_manifest`'s entries: fails as restore_snapshot does before its first
  // entry (SnapshotDeleted).
  static norvo::Result<RestoreInParts, EngineError> of_snapshot(
      const BackupSnapshot& snapshot, const norvocore::SignedBackupManifest& signed_manifest,
      const norvocore::VerifyingKey& verifying_key, MasterKey master_key,
      const norvocore::Timestamp& now);
  // The restore of the chain that ends at `snapshot`'s manifest: fails as restore_chain does
  // before its first link (SnapshotDeleted, then ChainBroken or ChainCycle from resolve_chain).
  static norvo::Result<RestoreInParts, EngineError> of_chain(
      const BackupSnapshot& snapshot, const ManifestMap& manifests,
      const norvocore::VerifyingKey& verifying_key, MasterKey master_key,
      const norvocore::Timestamp& now);

  const std::vector<Step>& steps() const noexcept { return steps_; }

  // Opens the entries at `indices` of steps() (no index twice), in the order given, from
  // `objects`, taken over: each payload is opened in place after its last use among these
  // entries. Before an entry is opened, every link up to its own that was not checked yet is
  // checked, oldest first (ChainBroken, ManifestVerificationFailed); each link is checked once.
  // Then the entry is restored as restore_object does (ObjectMissing, IntegrityFailed,
  // KeyNotProven). The first failure ends the call, and every plaintext opened by it is wiped.
  norvo::Result<std::vector<RestoredObject>, EngineError> open(std::span<const std::size_t> indices,
                                                               StoredObjectMap&& objects);

  // Checks every link not checked yet, oldest first: the whole restore checks a link even when
  // its manifest lists nothing.
  norvo::Result<void, EngineError> check_remaining_links();

  // The order in which the whole restore returns its objects, as indices into steps(), given
  // the label each entry opened to (`labels[i]` that of steps()[i]): for a snapshot every entry
  // in order; for a chain restore_chain's order, in which an entry whose label a later entry
  // has too is left out.
  std::vector<std::size_t> result_order(std::span<const std::optional<std::string>> labels) const;

 private:
  RestoreInParts(std::vector<Link> links, bool chain, const norvocore::VerifyingKey& verifying_key,
                 MasterKey master_key, const norvocore::Timestamp& now);
  norvo::Result<void, EngineError> check_links_through(std::size_t link);

  std::vector<Link> links_;
  std::vector<Step> steps_;
  bool chain_;
  std::size_t checked_ = 0;  // the links checked so far, oldest first
  norvocore::VerifyingKey verifying_key_;
  MasterKey master_key_;
  norvocore::Timestamp now_;
};

}  // namespace norvobackup
