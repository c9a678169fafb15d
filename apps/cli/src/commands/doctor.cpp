// `doctor`: a read-only summary of the state file. A missing file is an empty state; no key is
// decoded and nothing is written.
#include <cstdint>
#include <ostream>

#include "app/handlers.hpp"
#include "common/errors.hpp"
#include "state/session.hpp"

namespace norvobackup::cli {

CommandResult handle_doctor(CommandContext& ctx) {
  NORVO_ASSIGN_OR_RETURN(const StateSession session, StateSession::load_or_empty(ctx.state_path));
  const State& state = session.state();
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
