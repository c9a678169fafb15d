// The handler contract: what every command handler is given and gives back.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "norvo/base/result.hpp"
#include "norvo/os/system_error.hpp"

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

// Sends the report lines written to `ctx.out` so far on their way and checks that every one of
// them arrived. A command that changes anything calls this after printing and before it stores
// or saves: a report that cannot be shown (standard output on a full disk, a pipe whose reader
// has gone) must not be lost silently behind a change that is kept, the more so when it is the
// one display of a key. Fails with "failed to write standard output: {}", the system's error.
norvo::Result<void, std::string> flush_report(CommandContext& ctx);

// Flushes `out` and returns the first failure of a write to it, if any: the system's error when
// `out` writes to a file descriptor (norvo::os::DescriptorStreamBuf), a text of its own for any
// other stream that failed.
std::optional<norvo::os::OsError> flush_output(std::ostream& out);

// "failed to write standard output: {}"
std::string failed_to_write_output(const norvo::os::OsError& error);

}  // namespace norvobackup::cli
