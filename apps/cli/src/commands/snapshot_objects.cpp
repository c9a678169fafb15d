#include "commands/snapshot_objects.hpp"

#include <algorithm>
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

// Object files are read on a few threads at once (the many small files of a tree spend most of
// their time in the system's calls); the text of each is decoded on the cores the others leave,
// so that one large object file alone gets every core.
struct ReadThreads {
  std::size_t files = 1;
  std::size_t per_file = 1;
};

ReadThreads read_threads(std::size_t files) noexcept {
  const std::size_t all = norvo::parallel_threads(std::numeric_limits<std::size_t>::max());
  const std::size_t across = norvo::parallel_threads(files);
  return ReadThreads{.files = across, .per_file = std::max<std::size_t>(1, all / across)};
}

// The ids a manifest lists, each once, in the order of their first entry.
std::vector<const norvocore::BackupObjectEntry*> first_entries(
    const norvocore::SignedBackupManifest& manifest) {
  std::vector<const norvocore::BackupObjectEntry*> firsts;
  std::set<norvocore::ObjectId> seen;
  for (const norvocore::BackupObjectEntry& entry : manifest.manifest.objects) {
    if (seen.insert(entry.object_reference.object_id).second) firsts.push_back(&entry);
  }
  return firsts;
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
  StoredObjectMap objects;
  if (!adapter) {
    for (const norvocore::BackupObjectEntry& entry : manifest.manifest.objects) {
      const auto found = state.objects.find(entry.object_reference.object_id);
      if (found != state.objects.end()) objects.insert_or_assign(found->first, found->second);
    }
    return objects;
  }
  const auto sizes = signed_sizes(manifest);
  const auto firsts = first_entries(manifest);
  const ReadThreads threads = read_threads(firsts.size());
  // Each file read on its own thread; a missing file is no failure (it is reported missing), and
  // the first failure in manifest order is the one returned, as reading them in turn would.
  using Read = norvo::Result<std::optional<StoredObject>, std::string>;
  auto reads = norvo::collect_in_parallel(firsts.size(), threads.files, [&](std::size_t i) -> Read {
    const norvocore::ObjectId& id = firsts[i]->object_reference.object_id;
    // Read no further than the largest size the manifest signed for the object allows.
    const SignedSizes& signed_for_id = sizes.find(id)->second;
    auto object = adapter->get_within(id, signed_for_id.largest, threads.per_file);
    if (!object) {
      if (object.error().kind() != StorageError::Kind::NotFound) {
        return norvo::fail(read_error(id, std::move(object).error()));
      }
      return std::optional<StoredObject>();
    }
    if (auto* read = std::get_if<StoredObject>(&*object)) return std::optional(std::move(*read));
    StoredObject stand_in;
    stand_in.object_reference.object_id = id;
    stand_in.payload.ciphertext.resize(signed_for_id.unsigned_size);
    return std::optional(std::move(stand_in));
  });
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    Read& read = *reads[i];
    if (!read) return norvo::fail(std::move(read).error());
    if (*read) objects.insert_or_assign(firsts[i]->object_reference.object_id, std::move(**read));
  }
  return objects;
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
  const ReadThreads threads = read_threads(keys.size());
  using Read = norvo::Result<std::optional<PayloadDigest>, std::string>;
  auto reads = norvo::collect_in_parallel(keys.size(), threads.files, [&](std::size_t i) -> Read {
    const auto& [id, algorithm] = keys[i];
    const SignedSizes& signed_for_id = sizes.find(id)->second;
    auto digest =
        adapter->get_payload_digest(id, algorithm, signed_for_id.largest, threads.per_file);
    if (!digest) {
      if (digest.error().kind() != StorageError::Kind::NotFound) {
        return norvo::fail(read_error(id, std::move(digest).error()));
      }
      return std::optional<PayloadDigest>();
    }
    if (const auto* read = std::get_if<PayloadDigest>(&*digest)) return std::optional(*read);
    return std::optional(PayloadDigest{signed_for_id.unsigned_size, {}});
  });
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Read& read = *reads[i];
    if (!read) return norvo::fail(std::move(read).error());
    if (*read) digests.emplace(keys[i], **read);
  }
  return digests;
}

}  // namespace norvobackup::cli
