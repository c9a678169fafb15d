/*
 * Walks predecessor links from a tip manifest back to its root and returns the ids oldest first.
 * It fails on a revisited id or an absent manifest.
 */
#include "norvobackup/engine/chain.hpp"

#include <algorithm>
#include <set>

namespace norvobackup {

norvo::Result<std::vector<norvocore::BackupId>, EngineError> resolve_chain(
    const norvocore::BackupId& tip, const ManifestMap& manifests) {
  std::vector<norvocore::BackupId> chain;
  std::set<norvocore::BackupId> visited;
  norvocore::BackupId current = tip;
  for (;;) {
    if (!visited.insert(current).second) return norvo::fail(EngineError::chain_cycle(current));
    auto found = manifests.find(current);
    if (found == manifests.end()) return norvo::fail(EngineError::chain_broken(current));
    chain.push_back(current);
    const auto& predecessor = found->second.manifest.predecessor;
    if (!predecessor) break;
    current = *predecessor;
  }
  // Ids were collected tip first; reversing puts the root first, so tip C with C to B to A gives
  // A, B, C.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace norvobackup
