// The dispatcher: the one place that reads a command's grammar row to run it.
#pragma once

#include <iosfwd>

#include "commands/command.hpp"
#include "norvobackup/cli/cli.hpp"

namespace norvobackup::cli {

// Runs the parsed command: takes its memory turns when its row says it holds memory by the
// budget, loads the state its row asks for, hands it to the command's handler and returns what
// the handler returned. Adds no output of its own on `out`, retries nothing, saves nothing. `err`
// receives only notices (a wait for a memory turn or the state lock), never a failure.
CommandResult run_command(const Cli& cli, std::ostream& out, std::ostream& err);

}  // namespace norvobackup::cli
