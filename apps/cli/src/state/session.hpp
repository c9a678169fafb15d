// How the dispatcher loads the state a command's grammar row asks for. A session made for a
// command that saves holds an exclusive advisory lock on a lock file beside the state file from
// the moment the load has found the file until the session ends, so two commands on one state
// file never lose each other's changes: the second waits for the first. Commands that only read
// take no lock and wait for nobody.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <iosfwd>
#include <optional>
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
  // The path is walked once (norvo::os::Place::find): a symbolic link of another user on the way
  // to the state file ends the load with its refusal, with nothing made, and the directory the
  // walk ends in is held open: the lock, the read, the removal of leftovers and the save all go
  // through it, by the state file's name there, never by the path again.
  // While another command holds the lock, one line on `notices` after about a second says what
  // the wait is for ("waiting for another command to finish with {} (lock {})"), and the load
  // waits on. When the lock cannot be taken (its file can be neither opened nor made, as one
  // another user left unreadable), the load fails with "failed to lock {}: {}", the lock file and
  // the system's reason, before anything is read. Once it holds the lock, no save can be under
  // way: it removes the temporary files that saves killed part-way left beside the state file
  // (named as write_file_atomic names them for the state file; each holds both keys), and
  // nothing else. The state is read from the state file's name in the directory held, a symbolic
  // link found there now failing the read ("failed to read {}: Too many levels of symbolic
  // links (os error 40)"), and the save gives the new file the owner of the file that was read.
  static norvo::Result<StateSession, std::string> load(const std::filesystem::path& path,
                                                       std::ostream& notices);

  // The lock of the state file at `path`, taken as load takes it (the same walk, the same lock
  // file, the same wait and the same failures), held until it goes away; `lock_file`, when given,
  // receives the lock file's path as the waiting line names it. For a tool that must keep
  // changing commands waiting.
  static norvo::Result<norvo::os::FileLock, std::string> lock(
      const std::filesystem::path& path, std::ostream& notices,
      std::filesystem::path* lock_file = nullptr);

  State& state() noexcept { return state_; }
  const State& state() const noexcept { return state_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Saves the state to the file it came from, through the directory it was read from, still
  // under the lock: the record written into a temporary file there (mode 0600, the owner and
  // group of the file that was read where this process may give them), flushed and renamed over
  // the state file's name ("failed to write {}: {}" naming the path). The file is always the old
  // or the new record.
  norvo::Result<void, std::string> save() const;

 private:
  StateSession(std::filesystem::path path, norvo::os::Directory dir, std::string name, State state,
               std::optional<struct stat> read, norvo::os::FileLock lock)
      : path_(std::move(path)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        state_(std::move(state)),
        read_(read),
        lock_(std::move(lock)) {}

  std::filesystem::path path_;
  // The directory the state file lies in, opened once when it was loaded, and the file's name
  // there: the read, the lock and the save all go through it.
  norvo::os::Directory dir_;
  std::string name_;
  State state_;
  std::optional<struct stat> read_;  // the file the state was read from, as its descriptor said
  norvo::os::FileLock lock_;
};

// The state of the command that creates the state file: an empty record, saved only where
// nothing exists yet.
class NewStateSession {
 public:
  // Walks the path once (norvo::os::Place::find, a link at the final name not followed). Fails
  // with "already initialised at {}; ..." when anything exists at `path`, even a directory or a
  // symbolic link, dangling or not; then with the refusal of a symbolic link of another user on
  // the way to it.
  static norvo::Result<NewStateSession, std::string> create(const std::filesystem::path& path);

  State& state() noexcept { return state_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Saves the record where the walk ended: a path that can name only a directory fails with
  // "failed to write {}: " and the is-a-directory error; the directories the walk found missing
  // are made (mode 0700; "failed to create {}: {}" naming the state's directory), each in the one
  // before it, then the record is written into a temporary file there (mode 0600), flushed and
  // linked to the state file's name, never replacing what appeared there meanwhile ("already
  // initialised at {}"; "failed to write {}: {}" for any other failure). With `confirm` (init
  // shows the new keys there), the record waits in its temporary file until `confirm` succeeds. A
  // save that does not put the file in place (`confirm` failed, the write failed, memory ran out)
  // leaves nothing: neither the file nor the directories it created for it.
  norvo::Result<void, std::string> save(const SaveConfirmation& confirm = {});

 private:
  NewStateSession(std::filesystem::path path,
                  norvo::Result<norvo::os::Place, norvo::os::WritePathError> place)
      : path_(std::move(path)), place_(std::move(place)) {}

  std::filesystem::path path_;
  // Where the walk ended, or why it could not go on (told when the state is saved).
  norvo::Result<norvo::os::Place, norvo::os::WritePathError> place_;
  State state_;
};

// Loads the state for a command that only reads it and takes a missing file (its metadata
// cannot be read) for an empty, uninitialised state; any other failure is State::load's message.
norvo::Result<State, std::string> load_state_or_empty(const std::filesystem::path& path);

}  // namespace norvobackup::cli
