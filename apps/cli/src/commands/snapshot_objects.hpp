// The stored objects that one recorded manifest lists, gathered from wherever the snapshot's
// target keeps them: the object files of a local-filesystem target's directory, or the state's
// own `objects` map for every other kind of target.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "norvo/base/result.hpp"
#include "norvobackup/contracts/object.hpp"
#include "norvobackup/engine/verify.hpp"
#include "norvobackup/storage/local_filesystem.hpp"
#include "norvocore/backup/manifest.hpp"
#include "norvocore/contracts/ids.hpp"
#include "state/state.hpp"

namespace norvobackup::cli {

// The target that keeps the objects of the snapshot recorded under `manifest_id`: that
// snapshot's job's target. Fails with "unknown snapshot {}", "unknown job {}" or
// "unknown target {}", whichever link is missing first.
norvo::Result<const BackupTarget*, std::string> snapshot_target(
    const State& state, const norvocore::BackupId& manifest_id);

// The objects `ids` of `manifest` (recorded under its manifest id; each id one it lists, once),
// read in the order given, by object id. An object that its target does not hold is left out,
// so that the restore reports it missing. Fails, at the first failure in that order, on an
// unknown snapshot, job or target, a local-filesystem target without a path or whose directory
// cannot be opened, and an object file that exists but cannot be read or decoded ("storage error
// reading object {}: {}"). An object file is read no further than the largest payload ciphertext
// size the manifest signs for it allows; one that goes on past that stands in the map as an
// object whose ciphertext matches none of its entries. Never changes the state; opening a
// local-filesystem target creates its directory when it is missing, even with no ids.
norvo::Result<StoredObjectMap, std::string> load_snapshot_objects(
    const State& state, const norvocore::SignedBackupManifest& manifest,
    std::span<const norvocore::ObjectId> ids);

// The memory that gathering each object of `manifest` holds, by object id: for an object file,
// the largest payload ciphertext size the manifest signs for it (a read holds no more); for an
// object the state keeps, its ciphertext's size there (it is copied), and nothing when the state
// keeps none. Reads nothing and never fails: where the snapshot's target cannot be found, the
// signed sizes (gathering then fails before it holds anything).
std::map<norvocore::ObjectId, std::uint64_t> holding_sizes(
    const State& state, const norvocore::SignedBackupManifest& manifest);

// Whether the target of `manifest`'s snapshot holds the object `id`, found without reading it:
// something is at its object file's name, or the state keeps it. Fails as load_snapshot_objects
// does before it reads an object.
norvo::Result<bool, std::string> snapshot_object_exists(
    const State& state, const norvocore::SignedBackupManifest& manifest,
    const norvocore::ObjectId& id);

// Whether something is at the name of the object file of `id` in `adapter`'s directory; a name
// that cannot be looked at counts as taken.
bool object_file_exists(const LocalFilesystemAdapter& adapter, const norvocore::ObjectId& id);

// What a command that holds a snapshot's objects may hold of them at once (restore, and
// debug-tamper-object with its one object): what the process may hold now
// (norvo::os::process_memory_cap), less the stacks of the threads that reading, opening and
// writing objects start (as many as the parallel helpers run, the caller's among them). An object
// takes what holding_sizes says.
std::uint64_t object_memory_budget() noexcept;

// The refusal of an object that memory cannot hold: "storage error reading object {}: cannot
// hold {} bytes in memory", with the object id and the bytes holding it would take.
std::string cannot_hold_object_error(const norvocore::ObjectId& id, std::uint64_t bytes);

// The same gathering for a verification, as digests: each listed object's payload ciphertext
// hashed under the algorithm of each entry that lists it, read from its object file without
// holding the ciphertext. Missing objects are left out, the failures are those above, met in
// the same order, and an object file that goes on past its signed size gives a digest that
// matches none of its entries.
norvo::Result<PayloadDigestMap, std::string> load_snapshot_digests(
    const State& state, const norvocore::SignedBackupManifest& manifest);

}  // namespace norvobackup::cli
