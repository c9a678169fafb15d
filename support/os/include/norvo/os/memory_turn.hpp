// Turns in a memory control group whose limit binds (memory_limit.hpp's binding_memory_groups):
// the turn itself, an exclusive lock (flock) on a lock file
// of the program's own, one per group, in a directory that only the process's effective user and
// root can change. Two processes that each counted a group's free memory as theirs would together
// hold twice what it gives, and the system would kill them; taking turns, the second learns its
// budget when the first has ended. No other user can open such a lock file, so none can hold a
// turn and keep a process waiting: processes of two users take no turns with each other.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/system_error.hpp"

namespace norvo::os {

// An open directory that only this process's effective user and root can change, so that what
// the process makes in it no other user can open, replace or hold.
class PrivateDirectory {
 public:
  // Opens the directory at the absolute path `path`, making it (mode 0700) when it is missing.
  // Fails, having made nothing but that directory, when a name on the way is a symbolic link or
  // not a directory, when another user could rename or replace a directory on the way (one that
  // belongs to neither root nor the effective user, or that its group or others may write and
  // that has no sticky bit), or when the directory itself belongs to another user or its group
  // or others may write it: a directory that another user made first (under /tmp, say) is
  // refused, never used. Each name is opened in the directory opened before it, with links
  // refused, so that what was checked is what is used.
  static Result<PrivateDirectory, OsError> open(const std::filesystem::path& path);

  int fd() const noexcept { return handle_.fd(); }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  PrivateDirectory(FileHandle handle, std::filesystem::path path) noexcept
      : handle_(std::move(handle)), path_(std::move(path)) {}
  FileHandle handle_;
  std::filesystem::path path_;
};

// The name of the lock file of the turns in the control group whose directory is `group`: its
// path without the leading "/", each "/" written "+", and each "+", "%", blank and byte outside
// printable ASCII as "%" and two upper-case hex digits, then ".lock"; a name longer than a file
// system takes is cut, with a hash of the whole after it (shortened_name). Two groups never share
// a name but by that hash.
std::string memory_turn_file_name(const std::filesystem::path& group);

// A process's turn in one control group, held until the object goes away: its lock file is then
// removed and closed, which lets the next taker go on. A process that ends holding a turn, however
// it ends, lets go of it too (the system closes the file), and leaves the file for the next taker.
class MemoryTurn {
 public:
  MemoryTurn(MemoryTurn&&) noexcept = default;
  MemoryTurn& operator=(MemoryTurn&&) noexcept;
  ~MemoryTurn();

  // Takes the turn of the control group `group`: an exclusive lock on its lock file
  // (memory_turn_file_name) in `directory`, made with mode 0600 when missing, that still has its
  // name once locked (a holder that let go removed the file the lock was on: then the turn is
  // taken on the one made after it). Within `patience` the lock is tried at growing intervals (a
  // free turn, the usual case, costs one call); then `on_wait` is called once, with the lock
  // file's path, so that the caller can say what it waits for, and the turn is awaited as long as
  // it takes. Fails when the lock file cannot be made or opened, is not a regular file of the
  // effective user that only it may open, or cannot be locked.
  static Result<MemoryTurn, OsError> take(
      const PrivateDirectory& directory, const std::filesystem::path& group,
      std::chrono::milliseconds patience,
      const std::function<void(const std::filesystem::path& lock_file)>& on_wait);

 private:
  MemoryTurn(FileHandle file, FileHandle directory, std::string name) noexcept
      : file_(std::move(file)), directory_(std::move(directory)), name_(std::move(name)) {}
  // Removes the lock file while the lock is still held, so that no taker that opened it before
  // can hold it as the turn once it is let go.
  void remove_lock_file() noexcept;

  FileHandle file_;
  FileHandle directory_;  // the directory the lock file is in, opened as a place
  std::string name_;
};

}  // namespace norvo::os
