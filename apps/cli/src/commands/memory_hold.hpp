// What a command that holds what it reads by the memory budget (run, restore,
// debug-tamper-object: their rows in the command tree say so) keeps for as long as it runs: its
// turn in each memory control group whose limit binds it, and the allocator fitted to the budget
// where a limit binds. The dispatcher takes it before it loads the command's state, so that a
// command waiting for its turn holds no state lock and keeps no other command of that state
// waiting.
#pragma once

#include <iosfwd>
#include <vector>

#include "norvo/os/memory_turn.hpp"

namespace norvobackup::cli {

// The turns a command holds, each released when the hold goes away (or the process ends).
class MemoryHold {
 public:
  MemoryHold() noexcept = default;
  MemoryHold(MemoryHold&&) noexcept = default;
  MemoryHold& operator=(MemoryHold&&) noexcept = default;

 private:
  friend MemoryHold hold_memory_by_budget(std::ostream& notices);
  std::vector<norvo::os::MemoryTurn> turns_;
};

// Takes the turn of this process's user in each memory control group above it whose limit is
// below the machine's memory (norvo::os::binding_memory_groups), from the top group down: a lock
// file of the program's own in a directory that only this user and root can change
// (norvo::os::memory_turn_places: /run/{the program} for root, the user's runtime directory or
// a directory of the user's own under /tmp for any other user). Another command of the same user
// that holds the turn keeps this one waiting; after a second it says so once on `notices`
// ("waiting for another command to finish with the memory of control group {group} (lock
// {file})") and waits as long as it takes. No other user can hold it. Where no turn can be taken
// (no such directory can be made or trusted, or a lock file cannot be made or locked), the
// command counts the group's memory as it would alone, rather than wait or fail, and says so once
// on `notices` ("warning: cannot take a turn with the memory of control group {group}: {why};
// another command of this user in that group at the same time may get this one killed").
//
// Where a limit binds, the allocator is fitted to what the budget counts: under an address-space
// limit every large block the command allocates from now on is a mapping of its own, given back
// to the system when it is freed; in such a group every thread allocates from one arena, whose
// freed pages a restore gives back between its parts.
MemoryHold hold_memory_by_budget(std::ostream& notices);

}  // namespace norvobackup::cli
