// Turns in a memory control group whose limit binds (memory_limit.hpp's binding_memory_groups):
// the turn itself, an exclusive lock (flock) on a lock file of the program's own, one per group,
// in a directory that only the process's effective user and root can change, and where those
// directories are. Two processes that each counted a group's free memory as theirs would together
// hold twice what it gives, and the system would kill them; taking turns, the second learns its
// budget when the first has ended. No other user can open such a lock file, so none can hold a
// turn and keep a process waiting: processes of two users take no turns with each other.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/os/directory.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/system_error.hpp"

namespace norvo::os {

// Opens the directory at the absolute path `path`, making it (mode 0700) when it is missing, as a
// place that only this process's effective user and root can change, so that what the process
// makes in it no other user can open, replace or hold. The path is walked once with
// Links::Private (Directory::create): no link is followed, and no directory on the way that
// another user could rename or replace (one that belongs to neither root nor the effective user,
// or that its group or others may write and that has no sticky bit) is passed through. The
// directory itself must belong to the effective user, and its group and others may not write it:
// a directory that another user made first (under /tmp, say) is refused, never used. Fails, having
// made nothing but that directory, naming the path it is about.
Result<Directory, OsError> open_private_directory(const std::filesystem::path& path);

// Every directory in the directory `parent` (an absolute path, walked and trusted as
// open_private_directory walks and trusts a directory on the way) whose name is `prefix`, "-"
// and six letters or digits (what mkdtemp puts for "XXXXXX"), that belongs to the effective user
// and has mode 0700, in the order of their names: found by their owner and mode, so that what
// another user made under such a name (a directory, a file, a link, a FIFO) is passed over, never
// used. When there is none, one is made (mkdtemp, then given mode 0700 whatever the umask) and
// `parent` is looked through again: of two processes that each make one at once, the one that
// looks through it last finds both, so the two always find one in common, and a turn taken in
// every directory found is one that both take.
Result<std::vector<Directory>, OsError> find_or_make_private_directories(
    const std::filesystem::path& parent, std::string_view prefix);

// Where the turns of this process's effective user are, found from the user alone (nothing in the
// environment is read), so that every command of the user finds the same locks: for root,
// /run/{program}; for any other user, /run/user/{uid}/{program} where the user's runtime
// directory /run/user/{uid} exists (a directory of the user's that its group and others may not
// write: only the user and root can change it), else the directories of the user's in /tmp that
// find_or_make_private_directories finds or makes under the prefix {program}-{uid}. Each directory
// is made (mode 0700) where it is missing. Fails, saying where, when no such place can be made or
// trusted: a read-only /run for root, say, or a /tmp that others may change.
Result<std::vector<Directory>, OsError> memory_turn_places(std::string_view program);

// The name of the lock file of the turns in the control group whose directory is `group`: its
// path without the leading "/", each "/" written "+", and each "+", "%", blank and byte outside
// printable ASCII as "%" and two upper-case hex digits, then ".lock"; a name longer than a file
// system takes is cut, with a hash of the whole after it (shortened_name). Two groups never share
// a name but by that hash.
std::string memory_turn_file_name(const std::filesystem::path& group);

// A process's turn in one control group, held until the object goes away: its lock file is then
// removed and closed, which lets the next taker go on. A process that ends holding a turn, however
// it ends, lets go of it too (the system closes the file), and leaves the file for the next taker.
// Every removal at a lock file's name, of a lock file let go of or of what is no lock file, is made
// under an exclusive lock on the directory (opened for reading) and only while the name still
// refers to the file looked at under it: a file that a holder has locked and found at its name
// keeps that name until its holder lets go, so the turn is held by one taker at a time.
class MemoryTurn {
 public:
  MemoryTurn(MemoryTurn&&) noexcept = default;
  MemoryTurn& operator=(MemoryTurn&&) noexcept;
  ~MemoryTurn();

  // Takes the turn of the control group `group`: an exclusive lock on its lock file
  // (memory_turn_file_name) in `directory`, made with mode 0600 when missing, that still has its
  // name once locked (a holder that let go removed the file the lock was on: then the turn is
  // taken on the one made after it). Only the user and root can change `directory`, so whatever
  // is at that name one of them made: a regular file is taken as the lock file, whoever of them
  // made it and whatever its mode (as `flock` leaves one, 0644), and anything else, or a file the
  // user may not open, is replaced by a lock file of the user's own. Within `patience` the lock
  // is tried at growing intervals (a free turn, the usual case, costs one call); then `on_wait`
  // is called once, with the lock file's path, so that the caller can say what it waits for, and
  // the turn is awaited as long as it takes. Fails, naming the lock file, when it cannot be made,
  // opened, replaced or locked.
  static Result<MemoryTurn, OsError> take(
      const Directory& directory, const std::filesystem::path& group,
      std::chrono::milliseconds patience,
      const std::function<void(const std::filesystem::path& lock_file)>& on_wait);

 private:
  MemoryTurn(FileHandle file, FileHandle directory, std::string name) noexcept
      : file_(std::move(file)), directory_(std::move(directory)), name_(std::move(name)) {}
  // Removes the lock file while the lock is still held, so that no taker that opened it before
  // can hold it as the turn once it is let go: under the directory's lock, when the name still
  // refers to it. When that lock cannot be had within a while (its holder was stopped, say), the
  // file is left as it is, for the next taker to take as its lock file.
  void remove_lock_file() noexcept;

  FileHandle file_;
  FileHandle directory_;  // the directory the lock file is in, opened for reading, of its own
  std::string name_;
};

}  // namespace norvo::os
