// How much memory a command may fill with the files it reads whole, and a budget that the reads
// of one command draw on together. The limits come from the process's address-space limit
// (RLIMIT_AS), the memory limit of its control groups (cgroup v2 `memory.max`, v1
// `memory.limit_in_bytes`, each group along the hierarchy) and the machine's memory: each less
// what is used against it and a reserve for the program's own working memory, the least wins. A
// read that would go past the budget is refused with its own message, before the system refuses
// the memory (or, under a control group, kills the process without a word). How the processes
// that hold memory by such a budget in one control group take turns: memory_turn.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::os {

// The bytes that whole-file reads may still take, shared by the reads of one command (which may
// run on several threads at once).
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t bytes) noexcept : left_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` from the budget when that many are left; false (nothing taken) otherwise.
  bool take(std::uint64_t bytes) noexcept;
  // Takes as much as is left up to `most` bytes, when that is at least `least`; returns what it
  // took (0: nothing).
  std::uint64_t take_up_to(std::uint64_t least, std::uint64_t most) noexcept;
  // Returns `bytes` taken earlier.
  void give_back(std::uint64_t bytes) noexcept;
  std::uint64_t left() const noexcept { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> left_;
};

// What bounds the memory of this process, each absent when nothing sets it, and what is already
// used against each.
struct MemoryLimits {
  std::optional<std::uint64_t> address_space = std::nullopt;  // RLIMIT_AS (soft)
  std::optional<std::uint64_t> cgroup = std::nullopt;         // the control group's memory limit
  // What the control group holds against its limit, every process in it counted, less the page
  // cache that the system can reclaim at once (what is neither dirty nor under writeback);
  // unknown: this process's resident size counts instead.
  std::optional<std::uint64_t> cgroup_used = std::nullopt;
  std::optional<std::uint64_t> physical = std::nullopt;  // the machine's memory
  // What the machine could still give without swapping (MemAvailable of /proc/meminfo): the
  // rest of physical is counted as used, by this process and the others.
  std::optional<std::uint64_t> available = std::nullopt;
  std::uint64_t virtual_size = 0;   // this process's, counted against address_space
  std::uint64_t resident_size = 0;  // this process's, counted against cgroup when cgroup_used
                                    // is unknown (and physical when available is)
};

// What the program needs beside the bytes of the files it holds, under a limit of `limit`
// bytes: 32 MiB for its code, its state and the buffers of its threads and writers (a run of
// one file of 256 MiB or 1 GiB peaked 10 to 17 MiB above the file's size), and an eighth of the
// limit for what else counts against it (the page cache of the files a command writes, the
// system and other processes).
std::uint64_t working_reserve(std::uint64_t limit) noexcept;

// Of that eighth, what the files a command writes may keep in the page cache at once, written
// but not yet on the disk (dirty or under writeback), under a control group's limit of `limit`
// bytes: a sixteenth of the limit, so that as much again is left for the system and the other
// processes. Such pages count against the group's limit, and the system cannot give their
// memory back before the disk has them: a writer that let them grow would fill the reserve.
std::uint64_t unflushed_allowance(std::uint64_t limit) noexcept;

// What each of `writers` files written at once may keep waiting for the disk: its share of the
// unflushed_allowance of the least limit of the control groups above this process whose limit is
// below the machine's memory (at least 1 byte); 0, no bound, where there is none, and the
// system's own limits on dirty pages leave writes their full speed. Only the groups' limits are
// read.
std::size_t current_unflushed_share(std::size_t writers);

// The most bytes of files a command may hold: for each limit present, the limit less what is
// used against it and less working_reserve(limit) (0 when nothing is left); the least of these,
// or the largest value when no limit is set. Under a control group, what the group holds but the
// page cache it can give back at once; under the machine's memory, everything the machine could
// not give now.
std::uint64_t memory_cap(const MemoryLimits& limits) noexcept;

// Reads a small text file whole; nullopt when it cannot be read.
using ReadText = std::function<std::optional<std::string>(const std::string& path)>;

// The limit in a control group's memory.max (v2) or memory.limit_in_bytes (v1): a decimal
// number of bytes, white space around it aside; nullopt for "max" (none) or anything else. Also
// the group's use in memory.current (v2) or memory.usage_in_bytes (v1).
std::optional<std::uint64_t> parse_memory_limit(std::string_view text);

// The value of the line "{key} {bytes}" of the text of a control group's memory.stat; nullopt
// when it has none.
std::optional<std::uint64_t> parse_memory_stat(std::string_view text, std::string_view key);

// The process's control group paths in the text of /proc/self/cgroup: that of the unified (v2)
// hierarchy ("0::/path") and that of the v1 hierarchy holding the memory controller
// ("N:...,memory,...:/path"); each nullopt when not listed.
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> memory_v1;
};
CgroupPaths parse_proc_cgroup(std::string_view text);

// A control group that holds this process, or one above it, and sets a memory limit.
struct GroupMemory {
  std::string limit_file;  // the file that sets the limit
  std::uint64_t limit = 0;
  // What the group holds against the limit, as its memory.stat adds it up (its processes'
  // memory, its page cache, the kernel's memory on its behalf), less the page cache the system
  // can give back at once (the files' pages on its lists of active and inactive file memory, less
  // those that are dirty or under writeback, and never the files of a tmpfs, its shared memory);
  // nullopt when it cannot be read. Not the group's
  // usage file, whose figure the system charges ahead of use, a batch of pages at a time on each
  // processor, and which stands in only where the stat lacks a figure.
  std::optional<std::uint64_t> used;
};

// The control groups that this process is in, and each one above it (a group is held to the
// limits of its ancestors), that set a memory limit, read through `read` under `root`
// (normally /sys/fs/cgroup): memory.max of the unified hierarchy mounted at root, with
// memory.stat (and memory.current), then memory.limit_in_bytes of the v1 memory hierarchy
// mounted at root/memory, with memory.stat and memory.kmem.usage_in_bytes (and
// memory.usage_in_bytes); each hierarchy from its root down.
// A path that does not exist under the mount, as in a container without its own cgroup
// namespace, is climbed to the mount's root.
std::vector<GroupMemory> cgroup_memory(const ReadText& read,
                                       const std::string& root = "/sys/fs/cgroup");

// The MemAvailable line of the text of /proc/meminfo, in bytes; nullopt when it has none.
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo);

// The limits of this process as the system reports them now.
MemoryLimits current_memory_limits();

// The directories of the control groups that hold this process, or are above it, whose memory
// limit is below the machine's memory: those whose limit binds, where the processes that hold
// memory by a budget take turns (memory_turn.hpp). In the order cgroup_memory gives (each
// hierarchy from its root down), the one in which every process takes its turns, so that none
// waits for a turn that a process waiting for one of its own holds. Empty when none sets such a
// limit, or the groups cannot be read.
std::vector<std::filesystem::path> binding_memory_groups();

// The address space the stack of each thread the program starts takes: the default stack size
// of new threads (RLIMIT_STACK's soft limit, as the threads library sizes them); 0 when it cannot
// be learnt.
std::uint64_t thread_stack_bytes() noexcept;

// What this process may hold now: memory_cap(current_memory_limits()), with the stacks of
// `threads` threads it is about to start (thread_stack_bytes each) counted as address space in
// use (their few pages in use count in working_reserve); 0 when the limits cannot be learnt for
// want of memory. For a command that holds what it reads by this budget: what its control group
// holds (MemoryLimits::cgroup_used) counts against the group's limit, so that it holds the
// group's turn first (memory_turn.hpp) when other processes may hold memory by the same budget.
std::uint64_t process_memory_cap(std::size_t threads = 0) noexcept;

// What this process may hold now, with only its own resident size counted against a control
// group: for the reads of the documents every command starts with (its state, a ruleset), which
// take their bytes from the room that a command holding the turn leaves for the work of the
// processes beside it (working_reserve), or which that command finds in use when it learns its
// budget.
std::uint64_t memory_cap_now() noexcept;

// Gives the memory of the blocks this process has freed back to the system, as far as the C
// library's allocator can: the whole pages of every free block in each of its arenas (glibc's
// malloc_trim). For a command that holds what it reads by a budget in parts: the blocks of a part
// it has dropped may stay with the allocator, still counted against the process's control group,
// until they are given back so. Their address space stays reserved.
void give_back_freed_memory() noexcept;

// Whether the files made at `path` stay in memory rather than on a disk: whether the file system
// of `path`, or where it does not exist yet of its nearest ancestor that does, is a tmpfs
// (/dev/shm, /run, and /tmp on many systems) or a ramfs. Their files are memory that the system
// can give back only by swapping them out (tmpfs) or not at all (ramfs), charged to the memory
// control group of the process that writes them. False when no ancestor can be looked at.
bool keeps_files_in_memory(const std::filesystem::path& path);

// What a file of `size` bytes keeps in memory on such a file system, as measured in a memory
// control group: its bytes in whole pages, 1 KiB for each node of its page index (one for each 64
// pages, and the nodes above them; none for a file of one page or none), and 2 KiB for its inode
// and name. An empty file takes no page.
std::uint64_t memory_file_bytes(std::uint64_t size) noexcept;

// The words of a refusal to hold bytes: "cannot hold {bytes} bytes in memory", or for a stream
// that went on past the `bytes` read, "cannot hold more than {bytes} bytes in memory".
std::string cannot_hold_text(std::uint64_t bytes, bool more = false);

}  // namespace norvo::os
