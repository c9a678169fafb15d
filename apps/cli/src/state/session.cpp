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

// The mode of the directories a new state file needs.
constexpr mode_t kStateDirMode = 0700;

bool something_exists_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether anything at all is at `path`: a symbolic link, dangling or not, is something.
bool anything_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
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

// The state file at `path`, found by the one walk of its path: the directory it lies in, held
// open, its name there, and what lies at that name now. The checks of State::load come first, in
// its words: nothing there ("no state file at {}; ..."), then a symbolic link of another user on
// the way (its refusal), then a directory ("failed to read {}: Is a directory").
struct FoundState {
  norvo::os::Place place;
  std::optional<struct stat> status;
};

norvo::Result<FoundState, std::string> find_state(const std::filesystem::path& path) {
  auto place = norvo::os::Place::find(path);
  if (!place) {
    // A path through a link of another user is looked at by its name once more, only to say
    // what State::load would say of a path that leads nowhere: nothing is done there.
    if (place.error().foreign_link() && something_exists_at(path)) {
      return norvo::fail(place.error().message());
    }
    return norvo::fail(internal::no_state_file(path));
  }
  std::optional<struct stat> status;
  if (place->complete()) status = place->directory().entry_status(place->name());
  if (!status || (place->directory_form() && !S_ISDIR(status->st_mode))) {
    return norvo::fail(internal::no_state_file(path));
  }
  // A directory is no state file: refused as reading it refuses it, before a lock file is made
  // for it (beside it, or inside it for a path that ends in a separator).
  if (S_ISDIR(status->st_mode)) {
    return norvo::fail(failed_to_read(path, norvo::os::OsError::from_errno(EISDIR)));
  }
  return FoundState{std::move(*place), status};
}

// Takes the lock beside the state file `found` (the state at `path`, as messages name it); its
// file's path as the waiting line names it goes to `lock_file`.
norvo::Result<norvo::os::FileLock, std::string> lock_state(const FoundState& found,
                                                           const std::filesystem::path& path,
                                                           std::ostream& notices,
                                                           std::filesystem::path* lock_file) {
  const norvo::os::Directory& dir = found.place.directory();
  const std::string lock = lock_name(found.place.name(), dir.name_limit());
  const std::filesystem::path lock_named = dir.entry_path(lock);
  if (lock_file != nullptr) *lock_file = lock_named;
  // A changing command never runs without the lock: it could lose another command's changes,
  // or have its own lost, and say nothing. Nothing has been read or stored yet.
  // A command that waits silently for a long `run` (or one blocked reading a FIFO) looks hung.
  // Only those who may change the state may hold its lock: the lock file is the state file's
  // owner's, mode 0600, wherever this command may make it so. Only a regular file there has an
  // owner to give it: whatever else lies at the name now fails the read that follows.
  std::optional<norvo::os::FileLock::Keeper> keeper;
  if (S_ISREG(found.status->st_mode)) keeper = {found.status->st_uid, found.status->st_gid};
  auto locked = norvo::os::FileLock::acquire(
      dir, lock, kLockPatience,
      [&] {
        notices << "waiting for another command to finish with " << display_path(path) << " (lock "
                << display_path(lock_named) << ")\n"
                << std::flush;
      },
      keeper);
  if (!locked) {
    return norvo::fail("failed to lock " + display_path(lock_named) + ": " +
                       locked.error().message());
  }
  return std::move(*locked);
}

}  // namespace

norvo::Result<StateSession, std::string> StateSession::load(const std::filesystem::path& path,
                                                            std::ostream& notices) {
  // The state's path is walked once, here, and its directory held open: the lock, the read, the
  // leftovers' removal and the save all go through it, so a name on the way, or the state's own,
  // that someone swaps for a symbolic link meanwhile changes nothing of where they land.
  NORVO_ASSIGN_OR_RETURN(FoundState found, find_state(path));
  NORVO_ASSIGN_OR_RETURN(norvo::os::FileLock lock, lock_state(found, path, notices, nullptr));
  const norvo::os::Directory& dir = found.place.directory();
  const std::string& name = found.place.name();
  remove_save_leftovers(dir, name);
  std::optional<struct stat> read;
  NORVO_ASSIGN_OR_RETURN(State state, internal::read_state(dir, name, path, &read));
  if (read && !S_ISREG(read->st_mode)) read.reset();
  std::string state_name = name;
  return StateSession(path, std::move(found.place).take_directory(), std::move(state_name),
                      std::move(state), read, std::move(lock));
}

norvo::Result<norvo::os::FileLock, std::string> StateSession::lock(
    const std::filesystem::path& path, std::ostream& notices, std::filesystem::path* lock_file) {
  NORVO_ASSIGN_OR_RETURN(const FoundState found, find_state(path));
  return lock_state(found, path, notices, lock_file);
}

norvo::Result<void, std::string> StateSession::save() const {
  return state_.save_in(dir_, name_, path_, read_);
}

norvo::Result<NewStateSession, std::string> NewStateSession::create(
    const std::filesystem::path& path) {
  auto place = norvo::os::Place::find(path, {.follow_final = false, .directories_to_make = true});
  if (place && place->complete() && place->directory().entry_status(place->name())) {
    return norvo::fail(already_initialised(path));
  }
  if (!place && place.error().foreign_link()) {
    // Looked at by name once more only to say what is there: nothing is done through it.
    if (anything_at(path)) return norvo::fail(already_initialised(path));
    return norvo::fail(place.error().message());
  }
  // Any other failure of the walk is told when the state is saved, where it stops the save.
  return NewStateSession(path, std::move(place));
}

norvo::Result<void, std::string> NewStateSession::save(const SaveConfirmation& confirm) {
  // A path that can only name a directory fails the write at its end, after init's report: it
  // is refused before anything is created or shown.
  if (auto named = norvo::os::refuse_directory_form(path_); !named) {
    return norvo::fail("failed to write " + display_path(path_) + ": " + named.error().message());
  }
  const auto create_failed = [this](const norvo::os::WritePathError& error) {
    return norvo::fail("failed to create " + display_path(path_.parent_path()) + ": " +
                       error.message());
  };
  if (!place_) return create_failed(place_.error());
  // A dangling link where a directory is wanted is something other than a directory: nothing is
  // made where it points.
  if (place_->dangling() && !place_->complete()) {
    return create_failed(norvo::os::WritePathError(norvo::os::OsError::from_errno(EEXIST)));
  }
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
  if (auto created = place_->make_directories(kStateDirMode, &made); !created) {
    return create_failed(created.error());
  }
  auto saved = state_.save_new_in(place_->directory(), place_->name(), path_, confirm);
  if (saved) remove_made.dismiss();
  return saved;
}

norvo::Result<State, std::string> load_state_or_empty(const std::filesystem::path& path) {
  if (!something_exists_at(path)) return State{};
  return internal::read_state(path);
}

}  // namespace norvobackup::cli
