// Placeholder handlers until the commands of this group are built.
#include "app/handlers.hpp"

namespace norvobackup::cli {

CommandResult handle_trust_add(CommandContext&, const TrustAddArgs&) {
  return not_implemented_yet();
}

CommandResult handle_trust_list(CommandContext&, const TrustStorePathArgs&) {
  return not_implemented_yet();
}

}  // namespace norvobackup::cli
