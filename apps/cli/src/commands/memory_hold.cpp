#include "commands/memory_hold.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "norvo/os/display_path.hpp"
#include "norvobackup/cli/grammar.hpp"

namespace norvobackup::cli {
namespace {

// How long a turn may be kept from a command before it says that it waits.
constexpr std::chrono::milliseconds kTurnPatience{1000};

// Where this user's turns are: a directory that only root, or only this user and root, can
// change. One place for each user, whatever the environment says, so that every command of the
// user finds the same locks.
std::filesystem::path turn_directory() {
  const uid_t self = ::geteuid();
  if (self == 0) return std::filesystem::path("/run") / kProgramName;
  return std::filesystem::path("/tmp") / (std::string(kProgramName) + "-" + std::to_string(self));
}

}  // namespace

MemoryHold hold_memory_by_budget(std::ostream& notices) {
  MemoryHold hold;
  const std::vector<std::filesystem::path> groups = norvo::os::binding_memory_groups();
  if (groups.empty()) return hold;
  // A place that cannot be trusted (another user made it, or could change it) gives no turn: the
  // command counts the group's memory as it would alone, rather than wait for or fail on it.
  auto directory = norvo::os::PrivateDirectory::open(turn_directory());
  if (!directory) return hold;
  // Said once, whichever group's turn is kept from the command: a command that waits silently
  // for another to give up its group's memory looks hung.
  bool said = false;
  for (const std::filesystem::path& group : groups) {
    auto turn = norvo::os::MemoryTurn::take(
        *directory, group, kTurnPatience, [&](const std::filesystem::path& lock_file) {
          if (said) return;
          notices << "waiting for another command to finish with the memory of control group "
                  << norvo::os::display_path(group) << " (lock "
                  << norvo::os::display_path(lock_file) << ")\n"
                  << std::flush;
          said = true;
        });
    if (turn) hold.turns_.push_back(std::move(*turn));
  }
  return hold;
}

}  // namespace norvobackup::cli
