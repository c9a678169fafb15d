#include "commands/memory_hold.hpp"

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <new>
#include <ostream>
#include <utility>
#include <vector>

#include "norvo/os/display_path.hpp"
#include "norvo/os/memory_limit.hpp"
#include "norvobackup/cli/grammar.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace norvobackup::cli {
namespace {

// How long a turn may be kept from a command before it says that it waits.
constexpr std::chrono::milliseconds kTurnPatience{1000};

// Blocks of at least this size are mappings of their own: the C library's initial threshold.
constexpr int kOwnMappingFrom = 128 * 1024;

bool address_space_limited() noexcept {
  struct rlimit address_space {};
  return ::getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY;
}

// What the memory budget counts (norvo::os::process_memory_cap) is what the process holds, so
// under an address-space limit a large block must give its address space back when it is freed.
// Every block of 128 KiB or more allocated from now on (the payload of an object, a file's
// contents, the buffers of the readers and writers) is a mapping of its own, unmapped when freed.
// The allocator would otherwise raise that threshold to the size of each such block freed, up to
// 32 MiB, and carve the later blocks below it out of its heap, whose address space stays reserved
// once they are freed, even when their pages are given back: a restore in parts would then hold
// the address space of the parts before beside the next. Only under such a limit: a fresh mapping
// is faulted in page by page and unmapped again, which makes the restore of objects of 64 and
// 512 KiB 2.5 to 2.8 times slower.
void return_large_blocks_to_system() noexcept {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
#endif
}

// In a memory control group only the pages a process holds count, not its address space: large
// blocks come from the allocator's heaps as it chooses, and a restore in parts gives the pages of
// each part back before the next (norvo::os::give_back_freed_memory). That reaches every free
// block of every arena, but the free top of the main arena's heap only: the heaps of the other
// arenas keep theirs, up to 64 MiB each once the allocator's threshold has risen, and the group
// killed such restores. So every thread allocates from that one arena, as under an address-space
// limit.
void allocate_from_one_arena() noexcept {
#if defined(__GLIBC__)
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace

MemoryHold hold_memory_by_budget(std::ostream& notices) {
  MemoryHold hold;
  const std::vector<std::filesystem::path> groups = norvo::os::binding_memory_groups();
  if (address_space_limited()) return_large_blocks_to_system();
  if (groups.empty()) return hold;
  allocate_from_one_arena();
  // A command that takes no turn counts the group's memory as it would alone, rather than wait
  // for or fail on it; it says so once, whichever group's turn it missed, since it may be killed
  // for it. Said only when there is memory to say it with.
  bool warned = false;
  const auto warn = [&](const std::filesystem::path& group, const norvo::os::OsError& why) {
    if (warned) return;
    warned = true;
    try {
      notices << "warning: cannot take a turn with the memory of control group "
              << norvo::os::display_path(group) << ": " << why.message()
              << "; another command of this user in that group at the same time may get this one "
                 "killed\n"
              << std::flush;
    } catch (const std::bad_alloc&) {
    }
  };
  auto places = norvo::os::memory_turn_places(kProgramName);
  if (!places) {
    warn(groups.front(), places.error());
    return hold;
  }
  // Said once, whichever group's turn is kept from the command: a command that waits silently
  // for another to give up its group's memory looks hung. Said only when there is memory to say
  // it with: the wait goes on either way.
  bool said = false;
  for (const std::filesystem::path& group : groups) {
    // In every place there is (two only when two commands each made one at once), in the order
    // of their names, so that two commands that found different places still share one.
    for (const norvo::os::Directory& place : *places) {
      auto turn = norvo::os::MemoryTurn::take(
          place, group, kTurnPatience, [&](const std::filesystem::path& lock_file) {
            if (said) return;
            said = true;
            try {
              notices << "waiting for another command to finish with the memory of control group "
                      << norvo::os::display_path(group) << " (lock "
                      << norvo::os::display_path(lock_file) << ")\n"
                      << std::flush;
            } catch (const std::bad_alloc&) {
            }
          });
      if (turn) {
        hold.turns_.push_back(std::move(*turn));
      } else {
        warn(group, turn.error());
      }
    }
  }
  return hold;
}

}  // namespace norvobackup::cli
