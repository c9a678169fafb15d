// The handler contract: what every command handler is given and gives back.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

#include "norvo/base/result.hpp"

namespace norvobackup::cli {

struct CommandContext {
  std::ostream& out;  // standard output: the handler's report lines
  std::ostream& err;  // standard error: notices while a command waits, never a failure
  std::filesystem::path state_path;  // the --state value, as typed
};

// How a command that did not fail ends: status 0, or 1 for a verification that found a fault
// (that handler has printed its report; nothing goes to standard error then).
struct Exit {
  int status = 0;
};

// A handler's outcome: the exit, or the one message `cli_main` prints as "error: {}" with
// status 1.
using CommandResult = norvo::Result<Exit, std::string>;

}  // namespace norvobackup::cli
