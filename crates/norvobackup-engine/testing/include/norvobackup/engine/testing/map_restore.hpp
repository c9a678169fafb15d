// The engine's one restore driven over objects held in a map, as the restore command drives it
// over a backup target: for the tests and benchmarks of the engine and of the programs above it.
// A restore is planned, fetched, checked and opened exactly as the program's are; only where the
// objects come from differs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvobackup/contracts/snapshot.hpp"
#include "norvobackup/engine/engine_types.hpp"
#include "norvobackup/engine/restore.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/sign.hpp"

namespace norvobackup::testing {

// The objects of a restore as a map keeps them, for every link alike. What holding an object
// takes is the largest size its link's entries sign, as for an object file. Each fetch is
// recorded, and when it is told that the parts before are dropped; with `failing` set, every call
// fails with it.
class MapSource final : public RestoreSource {
 public:
  // How a fetch hands the objects over: copies, the map staying whole (a restore may fetch an
  // object again), or taken out of the map (for a restore that fetches each object once: one
  // whose budget holds them all, whose payloads are then opened in place).
  enum class Fetch : std::uint8_t { Copy, Take };

  explicit MapSource(StoredObjectMap held, Fetch fetch = Fetch::Copy)
      : objects(std::move(held)), fetch_(fetch) {}

  std::map<norvocore::ObjectId, std::uint64_t> holding(const RestoreLink& link) override;
  norvo::Result<bool, std::string> holds(const RestoreLink& link,
                                         const norvocore::ObjectId& id) override;
  norvo::Result<StoredObjectMap, std::string> fetch(
      const RestoreLink& link, std::span<const norvocore::ObjectId> ids) override;
  void between_parts() override { dropped_after.push_back(fetched.size()); }

  StoredObjectMap objects;
  std::optional<std::string> failing;
  std::vector<std::vector<norvocore::ObjectId>> fetched;
  // At each time it is told that the parts before are dropped, the fetches made by then.
  std::vector<std::size_t> dropped_after;

 private:
  Fetch fetch_;
};

// The restore of `snapshot` as the restore command makes it, over `objects`: the manifest
// recorded under the snapshot's manifest id in `manifests` (a failure "unknown manifest {}" when
// there is none), or with `follow_chain` the chain of `manifests` that ends at it
// (RestoreScope::of_chain, whose refusal comes first); then `restore` under `budget` from a
// MapSource (which takes the objects when the budget is unlimited), reporting and writing every
// object. The plaintexts in the restore's order.
norvo::Result<std::vector<RestoredObject>, RestoreFailure> restore_from_map(
    const BackupSnapshot& snapshot, const ManifestMap& manifests, bool follow_chain,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key, StoredObjectMap objects,
    const norvocore::Timestamp& now, std::uint64_t budget = RestoreRequest::kUnlimited);

// A restore's failure in words: the engine's message, the refusal of an object too large to hold,
// or the caller's own message.
std::string failure_text(const RestoreFailure& failure);

}  // namespace norvobackup::testing
