// Placeholder handlers until the commands of this group are built.
#include "app/handlers.hpp"

namespace norvobackup::cli {

CommandResult handle_job_create(CommandContext&, const JobCreateArgs&) {
  return not_implemented_yet();
}

CommandResult handle_job_disable(CommandContext&, const JobIdArgs&) {
  return not_implemented_yet();
}

CommandResult handle_job_enable(CommandContext&, const JobIdArgs&) { return not_implemented_yet(); }

}  // namespace norvobackup::cli
