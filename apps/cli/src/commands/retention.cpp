// Placeholder handlers until the commands of this group are built.
#include "app/handlers.hpp"

namespace norvobackup::cli {

CommandResult handle_retention_apply(CommandContext&, const RetentionApplyArgs&) {
  return not_implemented_yet();
}

CommandResult handle_retention_release_hold(CommandContext&, const ReleaseHoldArgs&) {
  return not_implemented_yet();
}

}  // namespace norvobackup::cli
