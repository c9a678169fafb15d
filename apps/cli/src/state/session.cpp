#include "state/session.hpp"

#include <sys/stat.h>

namespace norvobackup::cli {

std::filesystem::path state_lock_path(const std::filesystem::path& path) {
  auto target = norvo::os::resolve_symlinks(path);
  std::filesystem::path lock = target ? *target : path;
  lock += ".lock";
  return lock;
}

norvo::Result<StateSession, std::string> StateSession::load(const std::filesystem::path& path) {
  NORVO_TRY(internal::check_state_exists(path));
  // Without a lock file (the directory is read-only, say) the command still runs: only the
  // protection against a simultaneous command is lost, never a message.
  auto lock = norvo::os::FileLock::acquire(state_lock_path(path));
  NORVO_ASSIGN_OR_RETURN(State state, internal::read_state(path));
  return StateSession(path, std::move(state),
                      lock ? std::move(lock).value() : norvo::os::FileLock());
}

norvo::Result<StateSession, std::string> StateSession::load_or_empty(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return StateSession(path, State{}, norvo::os::FileLock());
  NORVO_ASSIGN_OR_RETURN(State state, internal::read_state(path));
  return StateSession(path, std::move(state), norvo::os::FileLock());
}

norvo::Result<void, std::string> StateSession::save() const { return state_.save(path_); }

}  // namespace norvobackup::cli
