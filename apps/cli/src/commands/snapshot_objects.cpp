#include "commands/snapshot_objects.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "norvo/base/parallel.hpp"
#include "norvobackup/storage/local_filesystem.hpp"
#include "norvocore/crypto/hash.hpp"

namespace norvobackup::cli {
namespace {

// Where the objects of `manifest` live: the adapter of a local-filesystem target, or nothing
// when the state holds them.
norvo::Result<std::optional<LocalFilesystemAdapter>, std::string> open_snapshot_target(
    const State& state, const norvocore::SignedBackupManifest& manifest) {
  NORVO_ASSIGN_OR_RETURN(const BackupTarget* target,
                         snapshot_target(state, manifest.manifest.manifest_id));
  if (target->target_type != TargetType::LocalFilesystem) {
    return std::optional<LocalFilesystemAdapter>();
  }
  if (!target->local_path) return norvo::fail(no_target_path_error());
  auto adapter = LocalFilesystemAdapter::create(std::filesystem::path(*target->local_path));
  if (!adapter) return norvo::fail(storage_error_to_string(std::move(adapter).error()));
  return std::optional<LocalFilesystemAdapter>(std::move(*adapter));
}

// The threads the text of one large object file is decoded on: objects are read one after
// another, so each may use every core.
std::size_t object_threads() noexcept {
  return norvo::parallel_threads(std::numeric_limits<std::size_t>::max());
}

std::string read_error(const norvocore::ObjectId& id, StorageError error) {
  return "storage error reading object " + id.to_string() + ": " +
         storage_error_to_string(std::move(error));
}

// What the entries of a manifest sign of one object's payload ciphertext size.
struct SignedSizes {
  // The largest: an object file is read no further than it allows.
  std::uint64_t largest = 0;
  // The smallest size that no entry signs. An object file found to exceed what the largest
  // allows stands in the gathering as a payload ciphertext of this many bytes: it fails every
  // entry listing the object (ChunkIntegrityFailed in verify, the integrity refusal in
  // restore), as a ciphertext longer than every signed size does, and holds a few bytes at most.
  std::uint64_t unsigned_size = 0;
};

std::map<norvocore::ObjectId, SignedSizes> signed_sizes(
    const norvocore::SignedBackupManifest& manifest) {
  std::map<norvocore::ObjectId, std::vector<std::uint64_t>> sizes;
  for (const norvocore::BackupObjectEntry& entry : manifest.manifest.objects) {
    sizes[entry.object_reference.object_id].push_back(entry.size);
  }
  std::map<norvocore::ObjectId, SignedSizes> out;
  for (auto& [id, list] : sizes) {
    std::sort(list.begin(), list.end());
    SignedSizes signed_for_id{.largest = list.back(), .unsigned_size = 0};
    for (const std::uint64_t size : list) {
      if (size == signed_for_id.unsigned_size) ++signed_for_id.unsigned_size;
    }
    out.emplace(id, signed_for_id);
  }
  return out;
}

}  // namespace

norvo::Result<const BackupTarget*, std::string> snapshot_target(
    const State& state, const norvocore::BackupId& manifest_id) {
  NORVO_ASSIGN_OR_RETURN(const BackupSnapshot* snapshot,
                         find_record(state.snapshots, manifest_id, "snapshot"));
  NORVO_ASSIGN_OR_RETURN(const BackupJob* job, find_record(state.jobs, snapshot->job_id, "job"));
  return find_record(state.targets, job->target_id, "target");
}

norvo::Result<StoredObjectMap, std::string> load_snapshot_objects(
    const State& state, const norvocore::SignedBackupManifest& manifest) {
  NORVO_ASSIGN_OR_RETURN(const std::optional<LocalFilesystemAdapter> adapter,
                         open_snapshot_target(state, manifest));
  const auto sizes = signed_sizes(manifest);
  StoredObjectMap objects;
  for (const norvocore::BackupObjectEntry& entry : manifest.manifest.objects) {
    const norvocore::ObjectId& id = entry.object_reference.object_id;
    if (!adapter) {
      const auto found = state.objects.find(id);
      if (found != state.objects.end()) objects.insert_or_assign(id, found->second);
      continue;
    }
    // Read no further than the largest size the manifest signed for the object allows.
    const SignedSizes& signed_for_id = sizes.find(id)->second;
    auto object = adapter->get_within(id, signed_for_id.largest, object_threads());
    if (!object) {
      if (object.error().kind() != StorageError::Kind::NotFound) {
        return norvo::fail(read_error(id, std::move(object).error()));
      }
    } else if (auto* read = std::get_if<StoredObject>(&*object)) {
      objects.insert_or_assign(id, std::move(*read));
    } else {
      StoredObject stand_in;
      stand_in.object_reference.object_id = id;
      stand_in.payload.ciphertext.resize(signed_for_id.unsigned_size);
      objects.insert_or_assign(id, std::move(stand_in));
    }
  }
  return objects;
}

norvo::Result<PayloadDigestMap, std::string> load_snapshot_digests(
    const State& state, const norvocore::SignedBackupManifest& manifest) {
  NORVO_ASSIGN_OR_RETURN(const std::optional<LocalFilesystemAdapter> adapter,
                         open_snapshot_target(state, manifest));
  const auto sizes = signed_sizes(manifest);
  PayloadDigestMap digests;
  for (const norvocore::BackupObjectEntry& entry : manifest.manifest.objects) {
    const norvocore::ObjectId& id = entry.object_reference.object_id;
    const norvocore::HashAlgorithm algorithm = entry.hash.algorithm();
    const PayloadDigestKey key(id, algorithm);
    if (digests.contains(key)) continue;  // listed twice: the file was read once already
    if (!adapter) {
      const auto found = state.objects.find(id);
      if (found == state.objects.end()) continue;
      const norvo::WipedBytes& ciphertext = found->second.payload.ciphertext;
      norvocore::ContentHasher hasher(algorithm);
      hasher.update(ciphertext);
      digests.emplace(key, PayloadDigest{ciphertext.size(), hasher.finish()});
      continue;
    }
    const SignedSizes& signed_for_id = sizes.find(id)->second;
    auto digest =
        adapter->get_payload_digest(id, algorithm, signed_for_id.largest, object_threads());
    if (!digest) {
      if (digest.error().kind() != StorageError::Kind::NotFound) {
        return norvo::fail(read_error(id, std::move(digest).error()));
      }
    } else if (const auto* read = std::get_if<PayloadDigest>(&*digest)) {
      digests.emplace(key, *read);
    } else {
      digests.emplace(key, PayloadDigest{signed_for_id.unsigned_size, {}});
    }
  }
  return digests;
}

}  // namespace norvobackup::cli
