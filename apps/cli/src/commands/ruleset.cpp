// Placeholder handlers until the commands of this group are built.
#include "app/handlers.hpp"

namespace norvobackup::cli {

CommandResult handle_ruleset_keygen(CommandContext&, const RulesetKeygenArgs&) {
  return not_implemented_yet();
}

CommandResult handle_ruleset_sign(CommandContext&, const RulesetSignArgs&) {
  return not_implemented_yet();
}

}  // namespace norvobackup::cli
