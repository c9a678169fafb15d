/*
 * Implements the map-backed restore source and a helper that drives one full restore over it.
 * restore_from_map builds the restore scope from either the snapshot's own manifest or its
 * manifest chain. It then wraps the objects in a MapSource and runs restore with a writer that
 * collects every plaintext in order. MapSource answers size, presence and fetch queries from its
 * map and records each fetch batch. failure_text turns each alternative of a restore failure into
 * a message.
 */
#include "norvobackup/engine/testing/map_restore.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace norvobackup::testing {

std::map<norvocore::ObjectId, std::uint64_t> MapSource::holding(const RestoreLink& link) {
  std::map<norvocore::ObjectId, std::uint64_t> bytes;
  for (const norvocore::BackupObjectEntry& entry : link.manifest->manifest.objects) {
    // operator[] inserts 0 for an id seen first, so max keeps the largest signed size; entries of
    // 100 and 40 bytes for one id give 100.
    std::uint64_t& most = bytes[entry.object_reference.object_id];
    most = std::max(most, entry.size);
  }
  return bytes;
}

norvo::Result<bool, std::string> MapSource::holds(const RestoreLink&,
                                                  const norvocore::ObjectId& id) {
  // The link is ignored: presence is answered from the one map shared by every link.
  if (failing) return norvo::fail(*failing);
  return objects.contains(id);
}

norvo::Result<StoredObjectMap, std::string> MapSource::fetch(
    const RestoreLink&, std::span<const norvocore::ObjectId> ids) {
  if (failing) return norvo::fail(*failing);
  // The batch is recorded before any lookup, so ids absent from the map still appear in fetched,
  // though not in the returned map.
  fetched.emplace_back(ids.begin(), ids.end());
  StoredObjectMap handed;
  for (const norvocore::ObjectId& id : ids) {
    if (fetch_ == Fetch::Take) {
      // Take moves the node out of the map, so a later fetch of the same id returns nothing for
      // it; Copy leaves the map intact.
      if (auto node = objects.extract(id)) handed.insert(std::move(node));
    } else if (const auto found = objects.find(id); found != objects.end()) {
      handed.insert(*found);
    }
  }
  return handed;
}

norvo::Result<std::vector<RestoredObject>, RestoreFailure> restore_from_map(
    const BackupSnapshot& snapshot, const ManifestMap& manifests, bool follow_chain,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key, StoredObjectMap objects,
    const norvocore::Timestamp& now, std::uint64_t budget) {
  std::optional<RestoreScope> scope;
  if (follow_chain) {
    auto chain = RestoreScope::of_chain(snapshot, manifests);
    // A refused chain is returned before any source is built or anything is fetched.
    if (!chain) return norvo::fail(RestoreFailure(std::move(chain).error()));
    scope.emplace(std::move(*chain));
  } else {
    const auto manifest = manifests.find(snapshot.manifest_id);
    if (manifest == manifests.end()) {
      return norvo::fail(
          RestoreFailure(CallerFailure{"unknown manifest " + snapshot.manifest_id.to_string()}));
    }
    // The manifest found under the snapshot's manifest id is the only one restored in this branch.
    scope.emplace(RestoreScope::of_snapshot(snapshot, manifest->second));
  }
  const RestoreRequest request{std::move(*scope), verifying_key, master_key, now, budget};
  // With an unlimited budget the objects are moved out of the map rather than copied.
  MapSource source(std::move(objects), budget == RestoreRequest::kUnlimited
                                           ? MapSource::Fetch::Take
                                           : MapSource::Fetch::Copy);
  std::vector<RestoredObject> restored;
  // The callback ignores the records and always supplies a writer, so every object is written. The
  // writer appends each part's objects in order and never fails.
  auto done = restore(request, source, [&](std::span<const RestoredRecord>) {
    return norvo::Result<std::optional<PlaintextWriter>, std::string>(
        PlaintextWriter([&](std::vector<RestoredObject> part) -> norvo::Result<void, std::string> {
          for (RestoredObject& object : part) restored.push_back(std::move(object));
          return {};
        }));
  });
  if (!done) return norvo::fail(std::move(done).error());
  return restored;
}

std::string failure_text(const RestoreFailure& failure) {
  // The final else covers every alternative other than EngineError and ObjectTooLarge, and reads
  // its message member directly.
  return std::visit(
      [](const auto& why) -> std::string {
        using Why = std::decay_t<decltype(why)>;
        if constexpr (std::is_same_v<Why, EngineError>) {
          return why.message();
        } else if constexpr (std::is_same_v<Why, ObjectTooLarge>) {
          return "cannot hold object " + why.id.to_string() + " of " + std::to_string(why.bytes) +
                 " bytes";
        } else {
          return why.message;
        }
      },
      failure);
}

}  // namespace norvobackup::testing
