// `doctor`: a read-only summary of the state file. A missing file is an empty state; no key is
// decoded and nothing is written.
#include <cstdint>
#include <ostream>

#include "commands/handlers.hpp"
#include "common/errors.hpp"

namespace norvobackup::cli {

CommandResult handle(CommandContext& ctx, const DoctorArgs&, const State& state) {
  std::uint64_t restorable = 0;
  for (const auto& [id, snapshot] : state.snapshots) {
    if (!snapshot.deleted_at) ++restorable;
  }
  const std::uint64_t snapshots = state.snapshots.size();
  ctx.out << "zirirariduvudu doctor \u2014 " << display_path(ctx.state_path) << '\n'
          << "  initialised:  " << (state.tenant_id ? "true" : "false") << '\n'
          << "  targets:      " << state.targets.size() << '\n'
          << "  jobs:         " << state.jobs.size() << '\n'
          << "  runs:         " << state.runs.size() << '\n'
          << "  manifests:    " << state.manifests.size() << '\n'
          << "  snapshots:    " << snapshots << " (" << restorable << " restorable, "
          << snapshots - restorable << " deleted)\n"
          << "  objects:      " << state.objects.size() << '\n'
          << "  (doctor reads no key material)\n";
  return Exit{};
}

}  // namespace norvobackup::cli
