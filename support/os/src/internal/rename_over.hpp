// The moments inside Directory::rename_over at which another party may rename what its two
// names hold, for the tests that stand in for that party.
#pragma once

#include <cstdint>

namespace norvo::os::internal {

// Exchanged: the new file has just taken the name, and what it displaced lies at the temporary
// name, not yet looked at. Examined: what it displaced was looked at and is not the file expected;
// the exchange back comes next.
enum class RenameOverMoment : std::uint8_t { Exchanged, Examined };

// Called at each of those moments where not null. Null in the program; a test sets it around one
// call.
extern void (*rename_over_meanwhile)(RenameOverMoment);

}  // namespace norvo::os::internal
