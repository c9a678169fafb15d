#include "norvo/os/memory_turn.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/open.hpp"
#include "norvo/os/atomic_file.hpp"

namespace norvo::os {
namespace {

// Opens the directory `name` in `at` as a place to look at and to make names in, never through a
// symbolic link: a link at the name, dangling or not, fails (ENOTDIR or ELOOP).
Result<FileHandle, OsError> open_directory_at(int at, const char* name) {
  const int fd = internal::open_at(at, name, internal::kWalkOnly | O_NOFOLLOW);
  if (fd < 0) return fail(OsError::last());
  return FileHandle(fd);
}

// Whether only root and `self` can rename or replace what the directory `st` describes holds:
// it belongs to one of them, and its group and others may not write it, or it has the sticky bit
// (as /tmp has), which keeps each name to the user who made it.
bool changed_only_by(const struct stat& st, uid_t self) {
  if (st.st_uid != 0 && st.st_uid != self) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

OsError not_private(const std::filesystem::path& path, std::string_view why) {
  return OsError::custom(path.string() + ": " + std::string(why));
}

}  // namespace

Result<PrivateDirectory, OsError> PrivateDirectory::open(const std::filesystem::path& path) {
  NORVO_TRY(check_path(path));
  if (!path.is_absolute()) return fail(not_private(path, "not an absolute path"));
  std::vector<std::string> names;
  for (const std::filesystem::path& part : path.relative_path()) {
    if (part.empty()) continue;  // after a trailing separator
    if (part == "." || part == "..") return fail(not_private(path, "not a plain path"));
    names.push_back(part.string());
  }
  if (names.empty()) return fail(not_private(path, "the root directory"));

  const uid_t self = ::geteuid();
  NORVO_ASSIGN_OR_RETURN(FileHandle dir, open_directory_at(AT_FDCWD, "/"));
  std::filesystem::path walked = "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat st {};
    if (::fstat(dir.fd(), &st) != 0) return fail(OsError::last());
    if (!changed_only_by(st, self)) {
      return fail(not_private(walked, "another user may change what it holds"));
    }
    const char* name = names[i].c_str();
    if (i + 1 == names.size() && ::mkdirat(dir.fd(), name, 0700) != 0 && errno != EEXIST) {
      return fail(OsError::last());
    }
    NORVO_ASSIGN_OR_RETURN(dir, open_directory_at(dir.fd(), name));
    walked /= names[i];
  }
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return fail(OsError::last());
  if (!S_ISDIR(st.st_mode)) return fail(OsError::from_errno(ENOTDIR));
  if (st.st_uid != self) return fail(not_private(path, "it belongs to another user"));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(not_private(path, "its group or others may write it"));
  }
  return PrivateDirectory(std::move(dir), path);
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
  if (file_.is_open()) (void)::unlinkat(directory_.fd(), name_.c_str(), 0);
  file_.close();
}

Result<MemoryTurn, OsError> MemoryTurn::take(
    const PrivateDirectory& directory, const std::filesystem::path& group,
    std::chrono::milliseconds patience,
    const std::function<void(const std::filesystem::path& lock_file)>& on_wait) {
  std::string name = memory_turn_file_name(group);
  const std::filesystem::path lock_file = directory.path() / name;
  bool said = false;
  const std::function<void()> say_once = [&] {
    if (!said) on_wait(lock_file);
    said = true;
  };
  for (;;) {
    const int fd = internal::open_at(directory.fd(), name.c_str(),
                                     O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return fail(OsError::last());
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(OsError::last());
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return fail(not_private(lock_file, "not a lock file that only this user may open"));
    }
    NORVO_TRY(lock_exclusively(fd, patience, say_once));
    // The lock is the turn only on the file that has the name now.
    struct stat named {};
    if (::fstatat(directory.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
      if (named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
        const int kept = ::fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0);
        if (kept < 0) return fail(OsError::last());
        return MemoryTurn(std::move(file), FileHandle(kept), std::move(name));
      }
    } else if (errno != ENOENT) {
      return fail(OsError::last());
    }
  }
}

}  // namespace norvo::os
