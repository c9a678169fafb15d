#include "commands/snapshot_objects.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "norvo/base/parallel.hpp"
#include "norvo/os/memory_limit.hpp"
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

// The message of a batch read's failure, naming the object whose read failed.
std::string read_error(BatchReadError error) {
  return "storage error reading object " + error.id.to_string() + ": " +
         storage_error_to_string(std::move(error.error));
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
    const State& state, const norvocore::SignedBackupManifest& manifest,
    std::span<const norvocore::ObjectId> ids) {
  NORVO_ASSIGN_OR_RETURN(const std::optional<LocalFilesystemAdapter> adapter,
                         open_snapshot_target(state, manifest));
  StoredObjectMap objects;
  if (!adapter) {
    for (const norvocore::ObjectId& id : ids) {
      const auto found = state.objects.find(id);
      if (found != state.objects.end()) objects.insert_or_assign(found->first, found->second);
    }
    return objects;
  }
  // Each object is read once (the files on a few threads), no further than the largest size
  // the manifest signed for it allows.
  const auto sizes = signed_sizes(manifest);
  std::vector<ObjectToRead> reads;
  reads.reserve(ids.size());
  for (const norvocore::ObjectId& id : ids) {
    reads.push_back(ObjectToRead{.id = id, .signed_size = sizes.at(id).largest});
  }
  auto found = adapter->get_all_within(reads);
  if (!found) return norvo::fail(read_error(std::move(found).error()));
  // A missing object is left out (it is reported missing); one whose file goes on past its
  // signed size stands in as a ciphertext of a size no entry signs.
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto& read = (*found)[i];
    if (!read) continue;
    if (auto* object = std::get_if<StoredObject>(&*read)) {
      objects.insert_or_assign(reads[i].id, std::move(*object));
    } else {
      StoredObject stand_in;
      stand_in.object_reference.object_id = reads[i].id;
      stand_in.payload.ciphertext.resize(sizes.at(reads[i].id).unsigned_size);
      objects.insert_or_assign(reads[i].id, std::move(stand_in));
    }
  }
  return objects;
}

std::map<norvocore::ObjectId, std::uint64_t> holding_sizes(
    const State& state, const norvocore::SignedBackupManifest& manifest) {
  std::map<norvocore::ObjectId, std::uint64_t> holding;
  const auto target = snapshot_target(state, manifest.manifest.manifest_id);
  const bool in_state = target && (*target)->target_type != TargetType::LocalFilesystem;
  for (const auto& [id, sizes] : signed_sizes(manifest)) {
    if (!in_state) {
      holding.emplace(id, sizes.largest);
      continue;
    }
    const auto found = state.objects.find(id);
    holding.emplace(id, found == state.objects.end() ? 0 : found->second.payload.ciphertext.size());
  }
  return holding;
}

norvo::Result<bool, std::string> snapshot_object_exists(
    const State& state, const norvocore::SignedBackupManifest& manifest,
    const norvocore::ObjectId& id) {
  NORVO_ASSIGN_OR_RETURN(const std::optional<LocalFilesystemAdapter> adapter,
                         open_snapshot_target(state, manifest));
  if (!adapter) return state.objects.contains(id);
  return object_file_exists(*adapter, id);
}

bool object_file_exists(const LocalFilesystemAdapter& adapter, const norvocore::ObjectId& id) {
  struct stat st {};
  return ::lstat(adapter.object_path(id).c_str(), &st) == 0 || errno != ENOENT;
}

std::uint64_t object_memory_budget() noexcept {
  // More items than any call gives threads to: the most threads a call of the parallel helpers
  // runs on.
  constexpr std::size_t kManyItems = std::numeric_limits<std::size_t>::max();
  return norvo::os::process_memory_cap(norvo::parallel_threads(kManyItems) - 1);
}

std::string cannot_hold_object_error(const norvocore::ObjectId& id, std::uint64_t bytes) {
  return "storage error reading object " + id.to_string() + ": " +
         norvo::os::cannot_hold_text(bytes);
}

norvo::Result<PayloadDigestMap, std::string> load_snapshot_digests(
    const State& state, const norvocore::SignedBackupManifest& manifest) {
  NORVO_ASSIGN_OR_RETURN(const std::optional<LocalFilesystemAdapter> adapter,
                         open_snapshot_target(state, manifest));
  // Each (object, algorithm) pair once, in the order of its first entry: an object listed twice
  // under one algorithm is read once.
  std::vector<PayloadDigestKey> keys;
  {
    std::set<PayloadDigestKey> seen;
    for (const norvocore::BackupObjectEntry& entry : manifest.manifest.objects) {
      PayloadDigestKey key(entry.object_reference.object_id, entry.hash.algorithm());
      if (seen.insert(key).second) keys.push_back(std::move(key));
    }
  }
  PayloadDigestMap digests;
  if (!adapter) {
    for (const PayloadDigestKey& key : keys) {
      const auto found = state.objects.find(key.first);
      if (found == state.objects.end()) continue;
      const norvo::WipedBytes& ciphertext = found->second.payload.ciphertext;
      norvocore::ContentHasher hasher(key.second);
      hasher.update(ciphertext);
      digests.emplace(key, PayloadDigest{ciphertext.size(), hasher.finish()});
    }
    return digests;
  }
  const auto sizes = signed_sizes(manifest);
  std::vector<DigestToRead> reads;
  reads.reserve(keys.size());
  for (const PayloadDigestKey& key : keys) {
    reads.push_back(DigestToRead{
        .id = key.first, .algorithm = key.second, .signed_size = sizes.at(key.first).largest});
  }
  auto found = adapter->get_payload_digests(reads);
  if (!found) return norvo::fail(read_error(std::move(found).error()));
  // Left out and standing in as in load_snapshot_objects.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& read = (*found)[i];
    if (!read) continue;
    if (const auto* digest = std::get_if<PayloadDigest>(&*read)) {
      digests.emplace(keys[i], *digest);
    } else {
      digests.emplace(keys[i], PayloadDigest{sizes.at(keys[i].first).unsigned_size, {}});
    }
  }
  return digests;
}

}  // namespace norvobackup::cli
