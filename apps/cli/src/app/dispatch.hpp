// The dispatcher: the one place that knows every command and its handler.
#pragma once

#include <iosfwd>

#include "app/command.hpp"
#include "norvobackup/cli/cli.hpp"

namespace norvobackup::cli {

// Runs the parsed command by its handler and returns what the handler returned. Adds no output,
// retries nothing, saves nothing.
CommandResult run_command(const Cli& cli, std::ostream& out);

}  // namespace norvobackup::cli
