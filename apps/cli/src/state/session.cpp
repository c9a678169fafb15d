#include "state/session.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ostream>

#include "common/errors.hpp"

namespace norvobackup::cli {
namespace {

// How long a command waits for the state lock before it says that it is waiting.
constexpr std::chrono::milliseconds kLockPatience{1000};

bool something_exists_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path state_lock_path(const std::filesystem::path& path) {
  auto target = norvo::os::resolve_symlinks(path);
  std::filesystem::path lock = target ? *target : path;
  lock += ".lock";
  return lock;
}

norvo::Result<StateSession, std::string> StateSession::load(const std::filesystem::path& path,
                                                            std::ostream& notices) {
  NORVO_TRY(internal::check_state_exists(path));
  // Without a lock file (the directory is read-only, say) the command still runs: only the
  // protection against a simultaneous command is lost, never a message.
  const std::filesystem::path lock_path = state_lock_path(path);
  // A command that waits silently for a long `run` (or one blocked reading a FIFO) looks hung.
  auto lock = norvo::os::FileLock::acquire(lock_path, kLockPatience, [&] {
    notices << "waiting for another command to finish with " << display_path(path) << " (lock "
            << display_path(lock_path) << ")\n"
            << std::flush;
  });
  NORVO_ASSIGN_OR_RETURN(State state, internal::read_state(path));
  return StateSession(path, std::move(state),
                      lock ? std::move(lock).value() : norvo::os::FileLock());
}

norvo::Result<void, std::string> StateSession::save() const { return state_.save(path_); }

norvo::Result<NewStateSession, std::string> NewStateSession::create(
    const std::filesystem::path& path) {
  if (something_exists_at(path)) return norvo::fail(already_initialised(path));
  return NewStateSession(path);
}

norvo::Result<void, std::string> NewStateSession::save() const { return state_.save_new(path_); }

norvo::Result<State, std::string> load_state_or_empty(const std::filesystem::path& path) {
  if (!something_exists_at(path)) return State{};
  return internal::read_state(path);
}

}  // namespace norvobackup::cli
