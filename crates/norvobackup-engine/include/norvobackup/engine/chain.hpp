// Backup chains: the list of manifests a backup builds on, found by following each manifest's
// predecessor link. The links are taken from the records as they are; nothing is verified here.
#pragma once

#include <vector>

#include "norvo/base/result.hpp"
#include "norvobackup/engine/engine_error.hpp"
#include "norvobackup/engine/engine_types.hpp"
#include "norvocore/backup/manifest.hpp"
#include "norvocore/contracts/ids.hpp"

namespace norvobackup {

// The chain ending at `tip`, oldest first and `tip` last. Fails with ChainBroken naming the first
// id (the tip included) that has no manifest in `manifests`, or with ChainCycle naming the first
// id met a second time.
norvo::Result<std::vector<norvocore::BackupId>, EngineError> resolve_chain(
    const norvocore::BackupId& tip, const ManifestMap& manifests);

}  // namespace norvobackup
