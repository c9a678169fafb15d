// The stored objects that one recorded manifest lists, gathered from wherever the snapshot's
// target keeps them: the object files of a local-filesystem target's directory, or the state's
// own `objects` map for every other kind of target.
#pragma once

#include <map>
#include <string>

#include "norvo/base/result.hpp"
#include "norvobackup/contracts/object.hpp"
#include "norvobackup/engine/verify.hpp"
#include "norvocore/backup/manifest.hpp"
#include "norvocore/contracts/ids.hpp"
#include "state/state.hpp"

namespace norvobackup::cli {

// The target that keeps the objects of the snapshot recorded under `manifest_id`: that
// snapshot's job's target. Fails with "unknown snapshot {}", "unknown job {}" or
// "unknown target {}", whichever link is missing first.
norvo::Result<const BackupTarget*, std::string> snapshot_target(
    const State& state, const norvocore::BackupId& manifest_id);

// The objects of `manifest` (recorded under its manifest id), by object id. An object that its
// target does not hold is left out, so that verification or restore reports it missing. Fails
// on an unknown snapshot, job or target, a local-filesystem target without a path or whose
// directory cannot be opened, and an object file that exists but cannot be read or decoded
// ("storage error reading object {}: {}"). An object file is read no further than the largest
// payload ciphertext size the manifest signs for it allows; one that goes on past that stands
// in the map as an object whose ciphertext matches none of its entries. Never changes the
// state; opening a local-filesystem target creates its directory when it is missing.
norvo::Result<StoredObjectMap, std::string> load_snapshot_objects(
    const State& state, const norvocore::SignedBackupManifest& manifest);

// The same gathering for a verification, as digests: each listed object's payload ciphertext
// hashed under the algorithm of each entry that lists it, read from its object file without
// holding the ciphertext. Missing objects are left out, the failures are those above, met in
// the same order, and an object file that goes on past its signed size gives a digest that
// matches none of its entries.
norvo::Result<PayloadDigestMap, std::string> load_snapshot_digests(
    const State& state, const norvocore::SignedBackupManifest& manifest);

}  // namespace norvobackup::cli
