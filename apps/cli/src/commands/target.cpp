// Placeholder handlers until the commands of this group are built.
#include "app/handlers.hpp"

namespace norvobackup::cli {

CommandResult handle_target_create(CommandContext&, const TargetCreateArgs&) {
  return not_implemented_yet();
}

CommandResult handle_target_test(CommandContext&, const TargetIdArgs&) {
  return not_implemented_yet();
}

CommandResult handle_target_disable(CommandContext&, const TargetIdArgs&) {
  return not_implemented_yet();
}

}  // namespace norvobackup::cli
