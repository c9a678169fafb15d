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

// The name of the lock file beside the state file named `state_name`, in a directory whose file
// system takes names of up to `name_limit` bytes: the state's name with ".lock" added, its start
// and a hash in its place when the two together are longer than that.
std::string lock_name(const std::string& state_name, std::size_t name_limit) {
  constexpr std::string_view kLockSuffix = ".lock";
  std::string name = state_name;
  if (name.size() + kLockSuffix.size() > name_limit) {
    name = norvo::os::shortened_name(
        name, name_limit > kLockSuffix.size() ? name_limit - kLockSuffix.size() : 0);
  }
  name += kLockSuffix;
  return name;
}

// The state file that `path` names, as the lock beside it is named: where the symbolic links at
// the state's own name lead, the directories on the way as `path` (or a link's text) writes them.
// Its directory is the one a changing command holds open.
std::filesystem::path state_as_named(const std::filesystem::path& path) {
  auto target = norvo::os::resolve_symlinks(path);
  return target ? std::move(*target) : path;
}

// Removes the temporary files that saves killed part-way left beside the state file `state_name`
// in `dir`: each a whole or partial copy of the state, with the master key and the signing seed.
// Only regular files named exactly as a save names its temporaries (the usual form, or the
// shortened one of a state file whose name is near the file system's limit); nothing else is
// touched, and one that cannot be removed stays. Called only under the lock, when no save can be
// under way.
void remove_save_leftovers(const norvo::os::Directory& dir, const std::string& state_name) {
  const std::size_t name_limit = dir.name_limit();
  const auto names = dir.entries();
  if (!names) return;
  for (const std::string& name : *names) {
    if (!norvo::os::is_temporary_name(name, state_name, name_limit)) continue;
    if (const auto st = dir.entry_status(name); st && S_ISREG(st->st_mode)) {
      (void)dir.remove(name);
    }
  }
}

}  // namespace

std::filesystem::path state_lock_path(const std::filesystem::path& path) {
  const std::filesystem::path state = state_as_named(path);
  return state.parent_path() /
         lock_name(state.filename().string(), norvo::os::file_name_limit(state.parent_path()));
}

norvo::Result<StateSession, std::string> StateSession::load(const std::filesystem::path& path,
                                                            std::ostream& notices) {
  NORVO_TRY(internal::check_state_exists(path));
  // The lock file and the saves' temporary files go beside the file the state's name leads to,
  // never through a symbolic link of another user: refused before anything is made.
  NORVO_TRY(path_to_write(path));
  // A directory is no state file: refused as reading it refuses it, before a lock file is made
  // for it (beside it, or inside it for a path that ends in a separator).
  if (names_a_directory(path)) {
    return norvo::fail(failed_to_read(path, norvo::os::OsError::from_errno(EISDIR)));
  }
  // The state's directory is examined once, here, and held open: the lock, the read, the
  // leftovers' removal and the save all go through it, so a directory on the way that someone
  // swaps for a symbolic link meanwhile changes nothing of where they land. The lock is named by
  // the path it is opened at, in that directory.
  const std::filesystem::path named = state_as_named(path);
  const std::string state_name = named.filename().string();
  auto dir = norvo::os::Directory::open(named.parent_path());
  const std::string lock_file =
      lock_name(state_name, dir ? dir->name_limit() : norvo::os::kFallbackFileNameLimit);
  const std::filesystem::path lock_named = named.parent_path() / lock_file;
  const auto lock_failed = [&lock_named](const norvo::os::OsError& error) {
    return norvo::fail("failed to lock " + display_path(lock_named) + ": " + error.message());
  };
  if (!dir) return lock_failed(dir.error().os_error());
  // A changing command never runs without the lock: it could lose another command's changes,
  // or have its own lost, and say nothing. Nothing has been read or stored yet.
  // A command that waits silently for a long `run` (or one blocked reading a FIFO) looks hung.
  // Only those who may change the state may hold its lock: the lock file is the state file's
  // owner's, mode 0600, wherever this command may make it so.
  std::optional<norvo::os::FileLock::Keeper> keeper;
  if (const auto st = dir->entry_status(state_name)) keeper = {st->st_uid, st->st_gid};
  auto lock = norvo::os::FileLock::acquire(
      *dir, lock_file, kLockPatience,
      [&] {
        notices << "waiting for another command to finish with " << display_path(path) << " (lock "
                << display_path(lock_named) << ")\n"
                << std::flush;
      },
      keeper);
  if (!lock) return lock_failed(lock.error());
  remove_save_leftovers(*dir, state_name);
  NORVO_ASSIGN_OR_RETURN(State state, internal::read_state(*dir, state_name, path));
  return StateSession(path, std::move(*dir), state_name, std::move(state), std::move(lock).value());
}

norvo::Result<void, std::string> StateSession::save() const {
  return state_.save_in(dir_, name_, path_);
}

norvo::Result<NewStateSession, std::string> NewStateSession::create(
    const std::filesystem::path& path) {
  if (anything_at(path)) return norvo::fail(already_initialised(path));
  // Nor is the state, or a directory for it, made through a symbolic link of another user.
  NORVO_TRY(path_to_write(path));
  return NewStateSession(path);
}

norvo::Result<void, std::string> NewStateSession::save(const SaveConfirmation& confirm) const {
  // A save that does not put the state in place, for whatever reason (its report refused, a full
  // disk, memory running out), leaves none of the directories it made for it: each is removed
  // where it was made, the deepest first, and only while still empty (whatever another process
  // put there meanwhile stays).
  std::vector<norvo::os::MadeDirectory> made;
  norvo::ScopeGuard remove_made([&made] {
    for (auto dir = made.rbegin(); dir != made.rend(); ++dir) {
      (void)dir->parent.remove_directory(dir->name);
    }
  });
  auto saved = state_.save_new(path_, confirm, &made);
  if (saved) remove_made.dismiss();
  return saved;
}

norvo::Result<State, std::string> load_state_or_empty(const std::filesystem::path& path) {
  if (!something_exists_at(path)) return State{};
  return internal::read_state(path);
}

}  // namespace norvobackup::cli
