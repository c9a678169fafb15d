#include "norvo/os/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/open.hpp"
#include "norvo/base/scope_guard.hpp"

namespace norvo::os {
namespace {

using internal::kWalkOnly;
constexpr int kReadable = O_RDONLY | O_DIRECTORY;

// Opens the directory `path` with `open` (a function of the flags): for reading, or, where this
// process may not read it, only to walk and make entries in it.
template <class Open>
Result<std::pair<FileHandle, bool>, OsError> open_readable_or_not(const Open& open) {
  int fd = open(kReadable);
  if (fd >= 0) return std::pair{FileHandle(fd), true};
  if (errno != EACCES || kWalkOnly == kReadable) return fail(OsError::last());
  fd = open(kWalkOnly);
  if (fd < 0) return fail(OsError::last());
  return std::pair{FileHandle(fd), false};
}

// The system's error `err` in the words of a failure of this library.
auto failure(int err) { return fail(WritePathError(OsError::from_errno(err))); }

// create_dir_all for Links::Any: each missing directory made by name, links followed.
Result<void, OsError> create_dirs(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // A missing parent: create it first, then this one. The parent of a relative name like
    // "a" is empty, which counts as existing.
    std::filesystem::path parent = path.parent_path();
    if (parent.empty() || parent == path) return fail(OsError::from_errno(err));
    NORVO_TRY(create_dirs(parent, mode));
    if (::mkdir(path.c_str(), mode) == 0) return {};
    err = errno;
  }
  // Someone (maybe a concurrent process) may have made it meanwhile: a directory is fine.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(OsError::from_errno(err));
}

// Refuses a name holding a NUL character, as check_path refuses such a path, without allocating
// for a name that holds none: a temporary file is removed this way when memory has run out.
Result<void, OsError> check_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    return fail(OsError::custom("path contains a NUL character"));
  }
  return {};
}

}  // namespace

Result<Directory, WritePathError> Directory::open(const std::filesystem::path& path, Links links) {
  if (auto checked = check_path(path); !checked) {
    return fail(WritePathError(std::move(checked).error()));
  }
  std::filesystem::path resolved = path;
  if (links == Links::OwnOrRoot && !path.empty()) {
    NORVO_ASSIGN_OR_RETURN(resolved, resolve_for_writing(path));
  }
  const char* const name = resolved.empty() ? "." : resolved.c_str();
  auto opened = open_readable_or_not([&](int flags) {
    return links == Links::OwnOrRoot ? internal::open_without_links(AT_FDCWD, name, flags)
                                     : internal::open_at(AT_FDCWD, name, flags);
  });
  if (!opened) return fail(WritePathError(std::move(opened).error()));
  return Directory(std::move(opened->first), std::move(resolved), opened->second);
}

Result<Directory, WritePathError> Directory::create(const std::filesystem::path& path,
                                                    unsigned mode, Links links,
                                                    std::vector<MadeDirectory>* made) {
  if (auto checked = check_path(path); !checked) {
    return fail(WritePathError(std::move(checked).error()));
  }
  if (links == Links::Any) {
    if (auto created = create_dirs(path, static_cast<mode_t>(mode)); !created) {
      return fail(WritePathError(std::move(created).error()));
    }
    return open(path, Links::Any);
  }
  // A trailing separator names the directory before it.
  std::filesystem::path wanted = path;
  while (!wanted.has_filename() && wanted.has_relative_path()) wanted = wanted.parent_path();
  NORVO_ASSIGN_OR_RETURN(internal::WritePath way, internal::resolve_way(wanted, true));
  // A dangling link where a directory is wanted is something other than a directory: nothing is
  // made where it points.
  if (way.dangling_link) return failure(EEXIST);
  // The walk, a directory at a time: `at` is the directory reached so far (the working
  // directory at first, for a relative path), held open in `held`.
  FileHandle held;
  int at = AT_FDCWD;
  std::vector<std::filesystem::path> names(way.path.begin(), way.path.end());
  std::size_t last = names.size();
  while (last > 0 && names[last - 1].empty()) --last;
  for (std::size_t i = 0; i < last; ++i) {
    const std::filesystem::path& name = names[i];
    if (name.empty()) continue;
    if (name.has_root_directory()) {
      held = FileHandle(internal::open_at(AT_FDCWD, name.c_str(), kWalkOnly));
      if (!held.is_open()) return failure(errno);
      at = held.fd();
      continue;
    }
    int fd = internal::open_at(at, name.c_str(), kWalkOnly | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      // What records the directory as made is ready before it exists, so that no failure for
      // want of memory can come between its making and its record.
      std::optional<MadeDirectory> record;
      if (made != nullptr) {
        auto parent =
            open_readable_or_not([&](int flags) { return internal::open_at(at, ".", flags); });
        if (!parent) return fail(WritePathError(std::move(parent).error()));
        std::filesystem::path parent_path;
        for (std::size_t j = 0; j < i; ++j) parent_path /= names[j];
        record.emplace(MadeDirectory{
            Directory(std::move(parent->first), std::move(parent_path), parent->second),
            name.string()});
        made->reserve(made->size() + 1);
      }
      if (::mkdirat(at, name.c_str(), static_cast<mode_t>(mode)) == 0) {
        if (record) made->push_back(std::move(*record));
      } else if (errno != EEXIST) {  // made meanwhile by someone else: a directory is fine
        return failure(errno);
      }
      fd = internal::open_at(at, name.c_str(), kWalkOnly | O_NOFOLLOW);
    }
    if (fd < 0) {
      // A link put there meanwhile is refused; a file is not a directory, and at the last name
      // it is something else that exists there.
      int err = internal::refused_link_error(at, name.c_str());
      if (err == ENOTDIR && i + 1 == last) err = EEXIST;
      return failure(err);
    }
    held = FileHandle(fd);
    at = held.fd();
  }
  auto opened = open_readable_or_not([&](int flags) { return internal::open_at(at, ".", flags); });
  if (!opened) return fail(WritePathError(std::move(opened).error()));
  return Directory(std::move(opened->first), std::move(way.path), opened->second);
}

Result<FileHandle, OsError> Directory::open_entry(const std::string& name, int flags,
                                                  mode_t mode) const {
  NORVO_TRY(check_name(name));
  const int fd = internal::open_at(handle_.fd(), name.c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return fail(OsError::last());
  return FileHandle(fd);
}

std::optional<struct stat> Directory::entry_status(const std::string& name) const {
  struct stat st {};
  if (!check_name(name) || ::fstatat(handle_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return st;
}

Result<void, OsError> Directory::rename(const std::string& from, const std::string& to) const {
  NORVO_TRY(check_name(from));
  NORVO_TRY(check_name(to));
  if (::renameat(handle_.fd(), from.c_str(), handle_.fd(), to.c_str()) != 0) {
    return fail(OsError::last());
  }
  return {};
}

Result<void, OsError> Directory::rename_without_replacing(const std::string& from,
                                                          const std::string& to) const {
  NORVO_TRY(check_name(from));
  NORVO_TRY(check_name(to));
  const int at = handle_.fd();
#ifdef RENAME_NOREPLACE
  if (::renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(OsError::last());
#endif
  // A file system without the no-replace rename: a hard link is just as exclusive.
  if (::linkat(at, from.c_str(), at, to.c_str(), 0) != 0) return fail(OsError::last());
  (void)::unlinkat(at, from.c_str(), 0);
  return {};
}

Result<void, OsError> Directory::remove(const std::string& name) const {
  NORVO_TRY(check_name(name));
  if (::unlinkat(handle_.fd(), name.c_str(), 0) != 0) return fail(OsError::last());
  return {};
}

Result<void, OsError> Directory::remove_directory(const std::string& name) const {
  NORVO_TRY(check_name(name));
  if (::unlinkat(handle_.fd(), name.c_str(), AT_REMOVEDIR) != 0) return fail(OsError::last());
  return {};
}

Result<std::vector<std::string>, OsError> Directory::entries() const {
  // Opened again for reading, as a stream of its own whose position is nobody else's.
  FileHandle dir(internal::open_at(handle_.fd(), ".", kReadable));
  if (!dir.is_open()) return fail(OsError::last());
  DIR* stream = ::fdopendir(dir.fd());
  if (stream == nullptr) return fail(OsError::last());
  dir.release();  // the stream owns it now
  const ScopeGuard close([stream]() noexcept { (void)::closedir(stream); });
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return fail(OsError::last());
      return names;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Result<void, OsError> Directory::flush() const {
  if (readable_) return full_flush(handle_.fd());
  const int fd = internal::open_at(handle_.fd(), ".", kReadable);
  if (fd < 0) return fail(OsError::last());
  const FileHandle readable(fd);
  return full_flush(readable.fd());
}

std::size_t Directory::name_limit() const noexcept {
  const long limit = ::fpathconf(handle_.fd(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kFallbackFileNameLimit;
}

Result<void, OsError> create_dir_all(const std::filesystem::path& path, unsigned mode,
                                     Links links) {
  NORVO_TRY(check_path(path));
  if (links == Links::Any) return create_dirs(path, static_cast<mode_t>(mode));
  auto created = Directory::create(path, mode, links);
  if (!created) return fail(created.error().os_error());
  return {};
}

}  // namespace norvo::os
