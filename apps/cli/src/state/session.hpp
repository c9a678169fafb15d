// The one way handlers reach the state file: a session loads the state, keeps it for the handler
// and saves it back to the same path. A session made for a command that saves holds an exclusive
// advisory lock on a lock file beside the state file from the moment the load has found the file
// until the session ends, so two commands on one state file never lose each other's changes: the
// second waits for the first.
#pragma once

#include <filesystem>
#include <string>

#include "norvo/base/result.hpp"
#include "norvo/os/atomic_file.hpp"
#include "state/state.hpp"

namespace norvobackup::cli {

class StateSession {
 public:
  // Loads the state for a command that may save it: the messages of State::load, with the lock
  // taken after the metadata check. When the lock file cannot be created (a read-only
  // directory) the session goes on without it.
  static norvo::Result<StateSession, std::string> load(const std::filesystem::path& path);

  // Loads the state for a command that only reads it, without the lock. A missing file (its
  // metadata cannot be read) is an empty, uninitialised state; any other failure is
  // State::load's message.
  static norvo::Result<StateSession, std::string> load_or_empty(const std::filesystem::path& path);

  State& state() noexcept { return state_; }
  const State& state() const noexcept { return state_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // State::save to the path the state came from, still under the lock.
  norvo::Result<void, std::string> save() const;

 private:
  StateSession(std::filesystem::path path, State state, norvo::os::FileLock lock)
      : path_(std::move(path)), state_(std::move(state)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  State state_;
  norvo::os::FileLock lock_;
};

// The lock file that guards the state file at `path`: beside the file the path finally names.
std::filesystem::path state_lock_path(const std::filesystem::path& path);

}  // namespace norvobackup::cli
