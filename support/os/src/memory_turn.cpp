#include "norvo/os/memory_turn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/open.hpp"
#include "norvo/base/scope_guard.hpp"
#include "norvo/os/atomic_file.hpp"
#include "norvo/os/display_path.hpp"

namespace norvo::os {
namespace {

// The mode of a directory of the turns.
constexpr mode_t kPlaceMode = 0700;
// What mkdtemp puts for the six "X" that end its template.
constexpr std::size_t kRandomPart = 6;
// How many times a taker replaces what is at a lock file's name before it gives up: each time
// another command of the user, or root, has put something there again that is no lock file.
constexpr int kMostReplacements = 8;
// How long a holder that lets go tries for the directory's lock (lock_place) before it leaves its
// lock file as it is, for the next taker to take as its lock file: the lock is held for a few
// calls at a time, unless its holder was stopped.
constexpr std::chrono::milliseconds kLetGoPatience{1000};

// `error` of the path `path`, for a message that says where.
OsError at(const std::filesystem::path& path, const OsError& error) {
  return OsError::custom(display_path(path) + ": " + error.message());
}

OsError not_private(const std::filesystem::path& path, std::string_view why) {
  return OsError::custom(display_path(path) + ": " + std::string(why));
}

// The failure of a walk on a private way (Links::Private): its refusal names the directory it is
// about; the system's error is told of `path`.
OsError walk_error(const std::filesystem::path& path, const WritePathError& error) {
  OsError os_error = error.os_error();
  if (os_error.code() == 0) return os_error;
  return at(path, os_error);
}

// Whether `name` is `prefix`, "-" and the random part of a name that mkdtemp made.
bool is_place_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 1 + kRandomPart || !name.starts_with(prefix) ||
      name[prefix.size()] != '-') {
    return false;
  }
  return std::all_of(name.end() - kRandomPart, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The names in the directory `dir` that is_place_name takes, in their order.
Result<std::vector<std::string>, OsError> place_names(const Directory& dir,
                                                      std::string_view prefix) {
  auto names = dir.entries();
  if (!names) return fail(at(dir.path(), names.error()));
  std::erase_if(*names, [prefix](const std::string& name) { return !is_place_name(name, prefix); });
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// Whether `name` in the directory `dir_fd`, not followed, is the very file that `held` describes
// (an fstat of it): false too when it cannot be looked at.
bool still_named(int dir_fd, const std::string& name, const struct stat& held) {
  struct stat named {};
  return ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(named, held);
}

// Takes the exclusive lock on the directory `dir` (a descriptor opened for reading), awaited as
// long as it takes. Every removal of a lock file's name is made under it, after a look under it
// at what has the name: nothing is removed in between, so what the look found is what is removed.
// No one holds it while waiting for anything else.
Result<void, OsError> lock_place(int dir) {
  return lock_exclusively(dir, std::chrono::milliseconds::zero(), {});
}

// Removes what is at `name` in `directory`, which no command can hold as its turn there
// (anything but a regular file, or a file this user may not open), so that a lock file can take
// its place. Under the directory's lock (lock_place), which only the user and root can take: of
// two takers that found it so, the second finds it gone, or finds the lock file the first made
// since, and leaves that alone; and a holder's lock file, which only its holder removes, is
// never taken for something else, even when it is removed or made while the taker looks.
Result<void, OsError> remove_what_is_no_lock_file(const Directory& directory,
                                                  const std::string& name) {
  const std::filesystem::path path = directory.path() / name;
  auto dir = directory.reopen_readable();
  if (!dir) return fail(at(directory.path(), dir.error()));
  auto locked = lock_place(dir->fd());
  if (!locked) return fail(at(directory.path(), locked.error()));
  struct stat seen {};
  if (::fstatat(directory.fd(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(at(path, OsError::last()));
  }
  if (S_ISREG(seen.st_mode)) {
    // A lock file: the taker locks it and checks that it still has the name.
    if (::faccessat(directory.fd(), name.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
      return {};
    }
    // Gone since it was looked at, or not to be judged here: the taker looks again.
    if (errno != EACCES) return {};
  }
  // Only what was looked at is removed.
  if (!still_named(directory.fd(), name, seen)) return {};
  if (::unlinkat(directory.fd(), name.c_str(), S_ISDIR(seen.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    return fail(at(path, OsError::last()));
  }
  return {};
}

}  // namespace

Result<Directory, OsError> open_private_directory(const std::filesystem::path& path) {
  auto dir = Directory::create(path, kPlaceMode, Links::Private);
  if (!dir) return fail(walk_error(path, dir.error()));
  struct stat st {};
  if (::fstat(dir->fd(), &st) != 0) return fail(at(path, OsError::last()));
  if (st.st_uid != ::geteuid()) return fail(not_private(path, "it belongs to another user"));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(not_private(path, "its group or others may write it"));
  }
  return std::move(*dir);
}

Result<std::vector<Directory>, OsError> find_or_make_private_directories(
    const std::filesystem::path& parent, std::string_view prefix) {
  const uid_t self = ::geteuid();
  auto opened = Directory::open(parent, Links::Private);
  if (!opened) return fail(walk_error(parent, opened.error()));
  const Directory& dir = *opened;
  if (!dir.changed_only_by(self)) {
    return fail(not_private(parent, "another user may change what it holds"));
  }
  const auto find = [&]() -> Result<std::vector<Directory>, OsError> {
    NORVO_ASSIGN_OR_RETURN(const std::vector<std::string> names, place_names(dir, prefix));
    std::vector<Directory> found;
    for (const std::string& name : names) {
      auto place = dir.subdirectory(name);
      struct stat place_st {};
      if (!place || ::fstat(place->fd(), &place_st) != 0) continue;  // a link, or gone
      if (place_st.st_uid == self && (place_st.st_mode & 07777) == kPlaceMode) {
        found.push_back(std::move(*place));
      }
    }
    return found;
  };
  NORVO_ASSIGN_OR_RETURN(std::vector<Directory> found, find());
  if (!found.empty()) return found;
  std::string made =
      (parent / (std::string(prefix) + "-" + std::string(kRandomPart, 'X'))).string();
  if (::mkdtemp(made.data()) == nullptr) return fail(at(parent, OsError::last()));
  // mkdtemp's mode is 0700 less the umask.
  const std::string made_name = std::filesystem::path(made).filename().string();
  if (::fchmodat(dir.fd(), made_name.c_str(), kPlaceMode, 0) != 0) {
    return fail(at(made, OsError::last()));
  }
  // Looked through again, for any that another process made meanwhile.
  NORVO_ASSIGN_OR_RETURN(found, find());
  if (found.empty()) return fail(not_private(made, "gone as soon as made"));
  return found;
}

Result<std::vector<Directory>, OsError> memory_turn_places(std::string_view program) {
  const uid_t self = ::geteuid();
  const auto only =
      [](const std::filesystem::path& path) -> Result<std::vector<Directory>, OsError> {
    NORVO_ASSIGN_OR_RETURN(Directory place, open_private_directory(path));
    std::vector<Directory> places;
    places.push_back(std::move(place));
    return places;
  };
  if (self == 0) return only(std::filesystem::path("/run") / program);
  const std::filesystem::path runtime = std::filesystem::path("/run/user") / std::to_string(self);
  struct stat st {};
  if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == self &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return only(runtime / program);
  }
  return find_or_make_private_directories("/tmp",
                                          std::string(program) + "-" + std::to_string(self));
}

std::string memory_turn_file_name(const std::filesystem::path& group) {
  constexpr std::string_view kHexDigits = "0123456789ABCDEF";
  constexpr std::string_view kSuffix = ".lock";
  std::string_view rest = group.native();
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string name;
  name.reserve(rest.size());
  for (const char c : rest) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/') {
      name += '+';
    } else if (c == '+' || c == '%' || byte <= 0x20 || byte >= 0x7f) {
      name += '%';
      name += kHexDigits[byte >> 4];
      name += kHexDigits[byte & 0x0f];
    } else {
      name += c;
    }
  }
  return shortened_name(name, kFallbackFileNameLimit - kSuffix.size()).append(kSuffix);
}

MemoryTurn& MemoryTurn::operator=(MemoryTurn&& other) noexcept {
  if (this != &other) {
    remove_lock_file();
    file_ = std::move(other.file_);
    directory_ = std::move(other.directory_);
    name_ = std::move(other.name_);
  }
  return *this;
}

MemoryTurn::~MemoryTurn() { remove_lock_file(); }

void MemoryTurn::remove_lock_file() noexcept {
  // Removed under the directory's lock, and only while the name is still this file's: else it is
  // left as it is (what has the name now is another's), or left for the next taker to take as its
  // lock file when the directory's lock cannot be had.
  struct stat held {};
  if (file_.is_open() && lock_exclusively_within(directory_.fd(), kLetGoPatience).value_or(false) &&
      ::fstat(file_.fd(), &held) == 0 && held.st_nlink > 0 &&
      still_named(directory_.fd(), name_, held)) {
    (void)::unlinkat(directory_.fd(), name_.c_str(), 0);
  }
  if (directory_.is_open()) (void)::flock(directory_.fd(), LOCK_UN);
  file_.close();
  directory_.close();
}

Result<MemoryTurn, OsError> MemoryTurn::take(
    const Directory& directory, const std::filesystem::path& group,
    std::chrono::milliseconds patience,
    const std::function<void(const std::filesystem::path& lock_file)>& on_wait) {
  std::string name = memory_turn_file_name(group);
  const std::filesystem::path lock_file = directory.path() / name;
  bool said = false;
  const std::function<void()> say_once = [&] {
    if (!said) on_wait(lock_file);
    said = true;
  };
  for (int replaced = 0;;) {
    // Anything but a regular file is replaced before it is opened: a device is never opened.
    struct stat seen {};
    const bool exists = ::fstatat(directory.fd(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return fail(at(lock_file, OsError::last()));
    int refused = 0;  // why what is there is no lock file: an open's error, 0 for its kind
    FileHandle file;
    struct stat st {};
    if (!exists || S_ISREG(seen.st_mode)) {
      file = FileHandle(internal::open_at(directory.fd(), name.c_str(),
                                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                                          0600));
      if (!file.is_open()) {
        refused = errno;
        // A file this user may not open, or what took the name since it was looked at.
        if (refused != EACCES && refused != ELOOP && refused != EISDIR && refused != ENXIO) {
          return fail(at(lock_file, OsError::from_errno(refused)));
        }
      } else if (::fstat(file.fd(), &st) != 0) {
        return fail(at(lock_file, OsError::last()));
      }
    }
    if (!file.is_open() || !S_ISREG(st.st_mode)) {
      if (++replaced > kMostReplacements) {
        return fail(at(lock_file, refused != 0 ? OsError::from_errno(refused)
                                               : OsError::custom("not a regular file")));
      }
      file.close();
      NORVO_TRY(remove_what_is_no_lock_file(directory, name));
      continue;
    }
    auto locked = lock_exclusively(file.fd(), patience, say_once);
    if (!locked) return fail(at(lock_file, locked.error()));
    // The lock is the turn only on the file that has the name now: no one else removes it then.
    struct stat held {};
    struct stat named {};
    if (::fstat(file.fd(), &held) != 0) return fail(at(lock_file, OsError::last()));
    if (::fstatat(directory.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(at(lock_file, OsError::last()));
    } else if (held.st_nlink > 0 && same_file(named, held)) {
      // The directory opened for reading again, whose lock the holder removes the file under.
      auto place = directory.reopen_readable();
      if (!place) return fail(at(directory.path(), place.error()));
      return MemoryTurn(std::move(file), std::move(*place), std::move(name));
    }
  }
}

}  // namespace norvo::os
