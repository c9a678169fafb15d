// Placeholder handlers until the commands of this group are built.
#include "app/handlers.hpp"

namespace norvobackup::cli {

CommandResult handle_debug_tamper_object(CommandContext&, const TamperArgs&) {
  return not_implemented_yet();
}

}  // namespace norvobackup::cli
