// The steps of the program's entry that the process entry and the in-process entry share.
#pragma once

#include <iosfwd>

#include "norvobackup/cli/parse.hpp"

namespace norvobackup::cli {

// Answers a parsed command line: help and version on `out` with status 0, a usage error on `err`
// with status 2, any other command run by its handler, ending as `cli_main` says. Output that
// does not reach `out` ends the run with status 1.
int answer(const ParseOutcome& outcome, std::ostream& out, std::ostream& err);

}  // namespace norvobackup::cli
