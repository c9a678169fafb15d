// How the dispatcher loads the state a command's grammar row asks for. A session made for a
// command that saves holds an exclusive advisory lock on a lock file beside the state file from
// the moment the load has found the file until the session ends, so two commands on one state
// file never lose each other's changes: the second waits for the first. Commands that only read
// take no lock and wait for nobody.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

#include "norvo/base/result.hpp"
#include "norvo/os/atomic_file.hpp"
#include "state/state.hpp"

namespace norvobackup::cli {

// The state of a command that may save it.
class StateSession {
 public:
  // Loads the state: the messages of State::load, with the lock taken after the metadata check
  // (a directory at the path fails there, as reading it would, and no lock file is made for it).
  // A symbolic link of another user on the way to the state file ends the load before then
  // (path_to_write's refusal), with nothing made.
  // While another command holds the lock, one line on `notices` after about a second says what
  // the wait is for ("waiting for another command to finish with {} (lock {})"), and the load
  // waits on. When the lock cannot be taken (its file can be neither opened nor made, as one
  // another user left unreadable), the load fails with "failed to lock {}: {}", the lock file and
  // the system's reason, before anything is read. Once it holds the lock, no save can be under
  // way: it removes the temporary files that saves killed part-way left beside the state file
  // (named as write_file_atomic names them for the state file; each holds both keys), and
  // nothing else.
  static norvo::Result<StateSession, std::string> load(const std::filesystem::path& path,
                                                       std::ostream& notices);

  State& state() noexcept { return state_; }
  const State& state() const noexcept { return state_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // State::save to the file the state came from, through the directory it was read from, still
  // under the lock.
  norvo::Result<void, std::string> save() const;

 private:
  StateSession(std::filesystem::path path, norvo::os::Directory dir, std::string name, State state,
               norvo::os::FileLock lock)
      : path_(std::move(path)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        state_(std::move(state)),
        lock_(std::move(lock)) {}

  std::filesystem::path path_;
  // The directory the state file lies in, opened once when it was loaded, and the file's name
  // there: the read, the lock and the save all go through it.
  norvo::os::Directory dir_;
  std::string name_;
  State state_;
  norvo::os::FileLock lock_;
};

// The state of the command that creates the state file: an empty record, saved only where
// nothing exists yet.
class NewStateSession {
 public:
  // Fails with "already initialised at {}; ..." when anything exists at `path`, even a
  // directory or a symbolic link, dangling or not; then with path_to_write's refusal when a
  // symbolic link of another user lies on the way to it.
  static norvo::Result<NewStateSession, std::string> create(const std::filesystem::path& path);

  State& state() noexcept { return state_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // State::save_new to the path: never replaces what appeared there meanwhile. With `confirm`
  // (init shows the new keys there), the record waits in its temporary file until `confirm`
  // succeeds. A save that does not put the file in place (`confirm` failed, the write failed,
  // memory ran out) leaves nothing: neither the file nor the directories it created for it.
  norvo::Result<void, std::string> save(const SaveConfirmation& confirm = {}) const;

 private:
  explicit NewStateSession(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  State state_;
};

// Loads the state for a command that only reads it and takes a missing file (its metadata
// cannot be read) for an empty, uninitialised state; any other failure is State::load's message.
norvo::Result<State, std::string> load_state_or_empty(const std::filesystem::path& path);

// The lock file that guards the state file at `path`: beside the file the path finally names
// (norvo::os::resolve_for_writing; `path` itself when that fails), named as it is with ".lock"
// added (its start and a hash in its place when the two together are longer than the file system
// takes).
std::filesystem::path state_lock_path(const std::filesystem::path& path);

}  // namespace norvobackup::cli
