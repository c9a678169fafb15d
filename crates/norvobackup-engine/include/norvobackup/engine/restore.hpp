// Restore: a recorded snapshot, or a whole chain of them, decrypted back into labelled
// plaintext with the master key. Nothing is decrypted before the snapshot is found live, the
// manifest has verified and the object's stored ciphertext has matched its entry; every
// plaintext is wiped when discarded, including everything restored before a failure.
//
// One road restores: `restore` takes what to restore, a budget of memory, and a source that
// says what holding each object takes and fetches sets of objects. It plans, fetches and opens
// the objects (all at once when the budget holds them together, else a part at a time), makes
// every check in order, reports, and hands the plaintexts over for writing.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"
#include "norvobackup/contracts/snapshot.hpp"
#include "norvobackup/engine/chain.hpp"
#include "norvobackup/engine/engine_error.hpp"
#include "norvobackup/engine/engine_types.hpp"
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

// What one object restored to, without its plaintext: its object id, its decrypted path label
// and the length of its plaintext.
struct RestoredRecord {
  norvocore::ObjectId object_id;
  std::optional<std::string> path;
  std::uint64_t size = 0;
};

// One link of a restore: a manifest id and the manifest recorded under it, null when none is (a
// chain broken there).
struct RestoreLink {
  norvocore::BackupId id;
  const norvocore::SignedBackupManifest* manifest = nullptr;
};

// What a restore restores: a snapshot, and the links whose entries it restores, oldest first.
// The snapshot and the manifests are the caller's and must outlive the scope.
class RestoreScope {
 public:
  // The snapshot's own manifest alone; its objects come back in the manifest's order.
  static RestoreScope of_snapshot(const BackupSnapshot& snapshot,
                                  const norvocore::SignedBackupManifest& signed_manifest);
  // The chain that ends at `snapshot`'s manifest (resolve_chain: ChainBroken, ChainCycle),
  // resolved here, before anything of the restore: a chain that does not resolve is refused
  // before its snapshot is checked or an object fetched. Only `snapshot`, the tip's, is checked
  // to be live; an earlier link whose snapshot was deleted is restored all the same. Its labelled
  // objects come back in ascending byte order of their labels, a later object replacing an
  // earlier one of the same label, then the unlabelled ones in the order restored.
  static norvo::Result<RestoreScope, EngineError> of_chain(const BackupSnapshot& snapshot,
                                                           const ManifestMap& manifests);

  const BackupSnapshot& snapshot() const noexcept { return *snapshot_; }
  const std::vector<RestoreLink>& links() const noexcept { return links_; }
  // Whether the objects come back in the order of their labels (a chain's), not in the order of
  // the entries (a snapshot's).
  bool by_label() const noexcept { return by_label_; }

 private:
  RestoreScope(const BackupSnapshot& snapshot, std::vector<RestoreLink> links, bool by_label)
      : snapshot_(&snapshot), links_(std::move(links)), by_label_(by_label) {}

  const BackupSnapshot* snapshot_;
  std::vector<RestoreLink> links_;
  bool by_label_;
};

// What the file written for one entry keeps in memory until the restore ends, from the file's
// size (the plaintext's: the size the entry signs less the 16-byte tag).
using WrittenFileMemory = std::function<std::uint64_t(std::uint64_t file_size)>;

// Everything a restore takes but its objects: what it restores, the key that verifies its
// manifests, the master key, the current time for envelope expiry, the bytes of objects it may
// hold at once (what holding each takes, as its source says), and, where the files it writes stay
// in memory (a memory file system), what each keeps there: none, as for files on a disk, whose
// page cache the system can give back.
struct RestoreRequest {
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

  RestoreScope scope;
  norvocore::VerifyingKey verifying_key;
  MasterKey master_key;
  norvocore::Timestamp now;
  std::uint64_t budget = kUnlimited;
  WrittenFileMemory written_file_memory = nullptr;
};

// Where the objects of a restore come from, link by link: the targets that keep them. Its
// failures are messages of the caller's own, which the restore gives back as they are.
class RestoreSource {
 public:
  virtual ~RestoreSource() = default;
  // What holding each object that `link`'s manifest lists takes once fetched from the link's
  // target, by object id (one left out takes nothing). Asked once per link, before anything is
  // fetched.
  virtual std::map<norvocore::ObjectId, std::uint64_t> holding(const RestoreLink& link) = 0;
  // Whether `link`'s target holds the object `id`, found without reading it. Asked only of an
  // object that the budget cannot hold even alone.
  virtual norvo::Result<bool, std::string> holds(const RestoreLink& link,
                                                 const norvocore::ObjectId& id) = 0;
  // The objects `ids` (each one that `link`'s manifest lists, each once), fetched from the link's
  // target in the order given; one the target does not hold is left out (it is then missing).
  // Asked of every link with a manifest for each part, oldest first, with no ids too.
  virtual norvo::Result<StoredObjectMap, std::string> fetch(
      const RestoreLink& link, std::span<const norvocore::ObjectId> ids) = 0;
  // Told before each part but the first is fetched, once every object of the parts before it has
  // been dropped (its plaintext wiped): what they held may go back to the system now, so that the
  // next part has the room the budget counted on.
  virtual void between_parts() {}
};

// Takes the plaintexts of a restore: the objects of each part, in the restore's order, handed
// over (whatever it drops is wiped). A failure is the caller's message.
using PlaintextWriter =
    std::function<norvo::Result<void, std::string>(std::vector<RestoredObject> part)>;

// Called once, when every object of a restore has opened and every check has passed, with what
// each object restored to, in the restore's order; returns the writer of their plaintexts, or
// nothing when none is wanted (the restore then ends). A failure is the caller's message.
using RestoreReport = std::function<norvo::Result<std::optional<PlaintextWriter>, std::string>(
    std::span<const RestoredRecord> records)>;

// An object that the budget cannot hold even alone and that a target holds: `bytes` is what
// holding it takes, `files` what the files of the restore keep in memory beside it
// (RestoreRequest::written_file_memory of every entry; 0 without it).
struct ObjectTooLarge {
  norvocore::ObjectId id;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// A failure of the caller's source, report or writer, with its message.
struct CallerFailure {
  std::string message;
};

// Why a restore stopped: a refusal of its checks, an object too large to hold, or the caller's
// own failure.
using RestoreFailure = std::variant<EngineError, ObjectTooLarge, CallerFailure>;

// The restore of `request.scope`, its objects from `source`, in these steps; the first failure
// ends it, and every plaintext opened by then is wiped.
//
// 1. Plan. The entries are those of every link, oldest first, each link's in its manifest's
//    order. An entry costs what holding its object takes: the sum of what `source.holding` says
//    for each link that lists the object (one link, in a backup as the program makes them).
//    With `written_file_memory`, the files stay in memory: what it says for each entry's file,
//    the files of every entry together, is taken from the budget before anything else, as the
//    files written meanwhile hold it from part to part. Every object that the rest of the budget
//    cannot hold even alone is refused (ObjectTooLarge), in the order of the entries, when
//    `source.holds` it for any link that lists it; one that no target holds is never fetched (it
//    is missing). The entries are then cut, in order, into parts whose costs the rest of the
//    budget holds together: a restore that fits is one part.
// 2. Open every entry, part after part. A part's objects are fetched link by link, oldest first
//    (an object that a later link lists too replacing the earlier link's); then, before its first
//    entry, the snapshot is checked to be live (SnapshotDeleted), and before each entry every
//    link up to its own that was not checked yet, oldest first (ChainBroken,
//    ManifestVerificationFailed); then each entry is restored: its object found among those
//    fetched (ObjectMissing), its stored ciphertext checked against the entry (IntegrityFailed),
//    its content key unwrapped with the master key and its payload and path label opened
//    (KeyNotProven for any failure there; `now` is the time for envelope expiry), the payload in
//    place at its object's last use in the part. Every such refusal names the entry's object id.
//    After the last entry the links not yet checked (those that list nothing) are checked.
//    Before each part but the first, `source.between_parts` is told that the parts before it
//    are dropped.
// 3. Report: `report` is given the record of each object, in the scope's order (by_label).
// 4. Write, when the report returns a writer: it is handed the objects with their plaintexts, in
//    that order: at once, those opened in step 2, when the restore is one part; else part after
//    part, each part fetched and opened again with every check of its entries (so a target
//    changed meanwhile can still fail an object, after the parts before it were written).
norvo::Result<void, RestoreFailure> restore(const RestoreRequest& request, RestoreSource& source,
                                            const RestoreReport& report);

}  // namespace norvobackup
