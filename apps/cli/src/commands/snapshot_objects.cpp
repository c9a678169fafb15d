#include "commands/snapshot_objects.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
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

// Reads `count` object files on a few threads: `read_one(i, threads)` reads the i-th (a long
// text decoded on `threads` threads), `stand_in(i)` makes what stands for one found to go on
// past its signed size. `keep(i, value)` then takes each, in index order. A missing file is
// skipped (it is reported missing); the first other failure in index order is returned, as
// reading the files in turn would have it.
template <class IdOf, class ReadOne, class StandIn, class Keep>
norvo::Result<void, std::string> read_objects(std::size_t count, const IdOf& id_of,
                                              const ReadOne& read_one, const StandIn& stand_in,
                                              const Keep& keep) {
  using Found = std::variant_alternative_t<
      0, typename std::invoke_result_t<const ReadOne&, std::size_t, std::size_t>::value_type>;
  using Read = norvo::Result<std::optional<Found>, std::string>;
  const ReadThreads threads = read_threads(count);
  auto reads = norvo::collect_in_parallel(count, threads.files, [&](std::size_t i) -> Read {
    auto read = read_one(i, threads.per_file);
    if (!read) {
      if (read.error().kind() == StorageError::Kind::NotFound) return std::optional<Found>();
      return norvo::fail(read_error(id_of(i), std::move(read).error()));
    }
    if (auto* found = std::get_if<Found>(&*read)) return std::optional<Found>(std::move(*found));
    return std::optional<Found>(stand_in(i));
  });
  for (std::size_t i = 0; i < count; ++i) {
    Read& read = *reads[i];
    if (!read) return norvo::fail(std::move(read).error());
    if (*read) keep(i, std::move(**read));
  }
  return {};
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
  const auto id_of = [&](std::size_t i) -> const norvocore::ObjectId& {
    return firsts[i]->object_reference.object_id;
  };
  NORVO_TRY(read_objects(
      firsts.size(), id_of,
      [&](std::size_t i, std::size_t threads) {
        // Read no further than the largest size the manifest signed for the object allows.
        return adapter->get_within(id_of(i), sizes.at(id_of(i)).largest, threads);
      },
      [&](std::size_t i) {
        StoredObject stand_in;
        stand_in.object_reference.object_id = id_of(i);
        stand_in.payload.ciphertext.resize(sizes.at(id_of(i)).unsigned_size);
        return stand_in;
      },
      [&](std::size_t i, StoredObject object) {
        objects.insert_or_assign(id_of(i), std::move(object));
      }));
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
  const auto id_of = [&](std::size_t i) -> const norvocore::ObjectId& { return keys[i].first; };
  NORVO_TRY(read_objects(
      keys.size(), id_of,
      [&](std::size_t i, std::size_t threads) {
        return adapter->get_payload_digest(keys[i].first, keys[i].second,
                                           sizes.at(id_of(i)).largest, threads);
      },
      [&](std::size_t i) {
        return PayloadDigest{sizes.at(id_of(i)).unsigned_size, {}};
      },
      [&](std::size_t i, PayloadDigest digest) { digests.emplace(keys[i], digest); }));
  return digests;
}

}  // namespace norvobackup::cli
