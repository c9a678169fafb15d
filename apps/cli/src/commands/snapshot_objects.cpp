#include "commands/snapshot_objects.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "common/errors.hpp"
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

std::string read_error(const norvocore::ObjectId& id, StorageError error) {
  return "storage error reading object " + id.to_string() + ": " +
         storage_error_to_string(std::move(error));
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
  StoredObjectMap objects;
  for (const norvocore::BackupObjectEntry& entry : manifest.manifest.objects) {
    const norvocore::ObjectId& id = entry.object_reference.object_id;
    if (!adapter) {
      const auto found = state.objects.find(id);
      if (found != state.objects.end()) objects.insert_or_assign(id, found->second);
      continue;
    }
    auto object = adapter->get(id);
    if (object) {
      objects.insert_or_assign(id, std::move(*object));
    } else if (object.error().kind() != StorageError::Kind::NotFound) {
      return norvo::fail(read_error(id, std::move(object).error()));
    }
  }
  return objects;
}

norvo::Result<PayloadDigestMap, std::string> load_snapshot_digests(
    const State& state, const norvocore::SignedBackupManifest& manifest) {
  NORVO_ASSIGN_OR_RETURN(const std::optional<LocalFilesystemAdapter> adapter,
                         open_snapshot_target(state, manifest));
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
    auto digest = adapter->get_payload_digest(id, algorithm);
    if (digest) {
      digests.emplace(key, *digest);
    } else if (digest.error().kind() != StorageError::Kind::NotFound) {
      return norvo::fail(read_error(id, std::move(digest).error()));
    }
  }
  return digests;
}

}  // namespace norvobackup::cli
