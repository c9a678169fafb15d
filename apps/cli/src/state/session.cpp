#include "state/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "norvo/base/scope_guard.hpp"
#include "norvo/os/file.hpp"

namespace norvobackup::cli {
namespace {

// How long a command waits for the state lock before it says that it is waiting.
constexpr std::chrono::milliseconds kLockPatience{1000};

bool something_exists_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether anything at all is at `path`: a symbolic link, dangling or not, is something.
bool anything_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool names_a_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lock file beside the state file at `target`, the path the state's name finally leads to.
std::filesystem::path lock_path_beside(std::filesystem::path target) {
  constexpr std::string_view kLockSuffix = ".lock";
  // A state file whose name is near the file system's limit leaves no room for the suffix.
  const std::string name = target.filename().string();
  const std::size_t limit = norvo::os::file_name_limit(target.parent_path());
  if (name.size() + kLockSuffix.size() > limit) {
    target.replace_filename(norvo::os::shortened_name(
        name, limit > kLockSuffix.size() ? limit - kLockSuffix.size() : 0));
  }
  target += kLockSuffix;
  return target;
}

// The lock file's path as messages name it: beside what the links at the state's own name lead
// to, the directories on the way as `path` writes them.
std::filesystem::path lock_path_as_named(const std::filesystem::path& path) {
  auto target = norvo::os::resolve_symlinks(path);
  return lock_path_beside(target ? *target : path);
}

// Removes the temporary files that saves killed part-way left beside the state file, which the
// state's name leads to at `target`: each a whole or partial copy of the state, with the master
// key and the signing seed. Only regular files named exactly as State::save names its temporaries
// (the usual form, or the shortened one of a state file whose name is near the file system's
// limit), in the directory it writes them to; nothing else is touched, and one that cannot be
// removed stays. Called only under the lock, when no save can be under way.
void remove_save_leftovers(const std::filesystem::path& target) {
  const std::string state_name = target.filename().string();
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::size_t name_limit = norvo::os::file_name_limit(dir);
  const auto names = norvo::os::directory_entries(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!norvo::os::is_temporary_name(name, state_name, name_limit)) continue;
    const std::filesystem::path entry = dir / name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(entry.c_str());
  }
}

// The directories on the way to `path` that do not exist, the deepest first.
std::vector<std::filesystem::path> missing_parents(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path dir = path.parent_path();
       !dir.empty() && dir != dir.parent_path() && !something_exists_at(dir);
       dir = dir.parent_path()) {
    missing.push_back(dir);
  }
  return missing;
}

}  // namespace

std::filesystem::path state_lock_path(const std::filesystem::path& path) {
  auto target = norvo::os::resolve_for_writing(path);
  return lock_path_beside(target ? *target : path);
}

norvo::Result<StateSession, std::string> StateSession::load(const std::filesystem::path& path,
                                                            std::ostream& notices) {
  NORVO_TRY(internal::check_state_exists(path));
  // The lock file and the saves' temporary files go beside the file the state's name leads to,
  // never through a symbolic link of another user: refused before anything is made.
  NORVO_ASSIGN_OR_RETURN(const std::filesystem::path target, path_to_write(path));
  // A directory is no state file: refused as reading it refuses it, before a lock file is made
  // for it (beside it, or inside it for a path that ends in a separator).
  if (names_a_directory(path)) {
    return norvo::fail(failed_to_read(path, norvo::os::OsError::from_errno(EISDIR)));
  }
  // A changing command never runs without the lock: it could lose another command's changes,
  // or have its own lost, and say nothing. Nothing has been read or stored yet.
  // Messages name the lock beside the file the state's own name leads to, the directories on the
  // way as written; it is opened on the way freed of links.
  const std::filesystem::path lock_path = lock_path_beside(target);
  const std::filesystem::path lock_named = lock_path_as_named(path);
  // A command that waits silently for a long `run` (or one blocked reading a FIFO) looks hung.
  auto lock = norvo::os::FileLock::acquire(lock_path, kLockPatience, [&] {
    notices << "waiting for another command to finish with " << display_path(path) << " (lock "
            << display_path(lock_named) << ")\n"
            << std::flush;
  });
  if (!lock) {
    return norvo::fail("failed to lock " + display_path(lock_named) + ": " +
                       lock.error().message());
  }
  remove_save_leftovers(target);
  NORVO_ASSIGN_OR_RETURN(State state, internal::read_state(path));
  return StateSession(path, std::move(state), std::move(lock).value());
}

norvo::Result<void, std::string> StateSession::save() const { return state_.save(path_); }

norvo::Result<NewStateSession, std::string> NewStateSession::create(
    const std::filesystem::path& path) {
  if (anything_at(path)) return norvo::fail(already_initialised(path));
  // Nor is the state, or a directory for it, made through a symbolic link of another user.
  NORVO_TRY(path_to_write(path));
  return NewStateSession(path);
}

norvo::Result<void, std::string> NewStateSession::save(const SaveConfirmation& confirm) const {
  // A save that does not put the state in place, for whatever reason (its report refused, a full
  // disk, memory running out), leaves none of the directories it made for it. Removed only while
  // still empty: whatever another process put there meanwhile stays.
  const std::vector<std::filesystem::path> made = missing_parents(path_);
  norvo::ScopeGuard remove_made([&made] {
    for (const std::filesystem::path& dir : made) (void)::rmdir(dir.c_str());
  });
  auto saved = state_.save_new(path_, confirm);
  if (saved) remove_made.dismiss();
  return saved;
}

norvo::Result<State, std::string> load_state_or_empty(const std::filesystem::path& path) {
  if (!something_exists_at(path)) return State{};
  return internal::read_state(path);
}

}  // namespace norvobackup::cli
