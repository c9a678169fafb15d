// Placeholder handlers until the commands of this group are built.
#include "app/handlers.hpp"

namespace norvobackup::cli {

CommandResult handle_verify(CommandContext&, const VerifyArgs&) { return not_implemented_yet(); }

}  // namespace norvobackup::cli
