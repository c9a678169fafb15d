#include "norvo/os/path_resolution.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "internal/open.hpp"
#include "norvo/os/display_path.hpp"
#include "norvo/os/file_handle.hpp"

namespace norvo::os {
namespace {

// Symbolic links followed before giving up, as the kernel does for one path walk.
constexpr int kMaxLinkHops = 40;

// The text of the symbolic link `name` in the directory `dir_fd` (the link `dir_fd` itself when
// `name` is empty), `size_hint` bytes long as the link's metadata said.
Result<std::string, OsError> link_text(int dir_fd, const char* name, off_t size_hint) {
  std::string text(static_cast<std::size_t>(size_hint > 0 ? size_hint : 256) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, text.data(), text.size());
    if (n < 0) return fail(OsError::last());
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// One step of following the symbolic link at `current` as the system does: the path its text
// names, read against the link's directory; nothing when `current` is no link (or cannot be
// examined).
Result<std::optional<std::filesystem::path>, OsError> followed_once(
    const std::filesystem::path& current) {
  struct stat st {};
  if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  NORVO_ASSIGN_OR_RETURN(const std::string text, link_text(AT_FDCWD, current.c_str(), st.st_size));
  std::filesystem::path next(text);
  if (next.is_relative()) next = current.parent_path() / next;
  return next;
}

}  // namespace

namespace internal {

int refused_link_error(int dir_fd, const char* name) {
  const int err = errno;
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

int open_without_links_by_name(int dir_fd, const char* path, int flags, mode_t mode) {
  std::string_view rest(path);
  if (rest.empty()) {
    errno = ENOENT;
    return -1;
  }
  FileHandle held;  // the directory reached so far, when it is not `dir_fd`
  int at = dir_fd;
  if (rest.front() == '/') {
    held = FileHandle(open_at(AT_FDCWD, "/", kWalkOnly));
    if (!held.is_open()) return -1;
    at = held.fd();
  }
  for (;;) {
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    const std::size_t end = std::min(rest.find('/'), rest.size());
    // An empty name: the path was the root itself.
    const std::string name = end == 0 ? std::string(".") : std::string(rest.substr(0, end));
    rest.remove_prefix(end);
    const bool trailing = !rest.empty();  // a separator follows: a directory is meant
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    if (last) {
      const int final_flags = flags | O_NOFOLLOW | (trailing ? O_DIRECTORY : 0);
      const int fd = open_at(at, name.c_str(), final_flags, mode);
      if (fd < 0) {
        errno = refused_link_error(at, name.c_str());
        return -1;
      }
#if defined(O_PATH)
      // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
      struct stat st {};
      if ((flags & O_PATH) != 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        (void)::close(fd);
        errno = ELOOP;
        return -1;
      }
#endif
      return fd;
    }
    const int next = open_at(at, name.c_str(), kWalkOnly | O_NOFOLLOW);
    if (next < 0) {
      errno = refused_link_error(at, name.c_str());
      return -1;
    }
    held = FileHandle(next);
    at = held.fd();
  }
}

int open_without_links(int dir_fd, const char* path, int flags, mode_t mode) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
  // Once the system has said that it has no openat2, it is not asked again.
  static std::atomic<bool> no_openat2{false};
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
    // openat2 takes a mode only for a file it may create.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR) continue;
      if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
      // A sandbox that forbids the call says EPERM: the walk below gives the real answer.
      if (errno != ENOSYS && errno != EPERM) return -1;
      break;
    }
  }
#endif
  return open_without_links_by_name(dir_fd, path, flags, mode);
}

}  // namespace internal

namespace {

// What resolve_for_writing finds at a name on its way: a symbolic link with its text, or
// something else to go on from.
struct Examined {
  bool is_link = false;
  std::string text;
};

// Examines `candidate` for resolve_for_writing: nothing when it is to be `left` as it is, or
// cannot be examined (missing, say); a link of `self` or of root with its text; a link of anyone
// else refused. Where the system can open a link itself (O_PATH), it is opened, so that the
// owner checked and the text followed are those of one link, even if another takes its name
// meanwhile.
Result<std::optional<Examined>, WritePathError> examine(const std::filesystem::path& candidate,
                                                        bool left, uid_t self) {
  struct stat st {};
  if (left || ::lstat(candidate.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISLNK(st.st_mode)) return Examined{};
#if defined(O_PATH)
  const int fd = internal::open_at(AT_FDCWD, candidate.c_str(), O_PATH | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  const FileHandle link(fd);
  if (::fstat(link.fd(), &st) != 0) return fail(WritePathError(OsError::last()));
  if (!S_ISLNK(st.st_mode)) return Examined{};
  const int at = link.fd();
  const char* const name = "";
#else
  const int at = AT_FDCWD;
  const char* const name = candidate.c_str();
#endif
  if (st.st_uid != self && st.st_uid != 0) {
    return fail(WritePathError(ForeignLink{candidate, st.st_uid}));
  }
  auto text = link_text(at, name, st.st_size);
  if (!text) return fail(WritePathError(std::move(text).error()));
  return Examined{.is_link = true, .text = std::move(*text)};
}

}  // namespace

Result<std::filesystem::path, OsError> resolve_symlinks(const std::filesystem::path& path) {
  NORVO_TRY(check_path(path));
  std::filesystem::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    // A name that cannot be examined is written as it is: the write reports its own error.
    NORVO_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> next, followed_once(current));
    if (!next) return current;
    current = std::move(*next);
  }
  return fail(OsError::from_errno(ELOOP));
}

std::string foreign_link_message(const ForeignLink& link) {
  return "refusing to follow " + display_path(link.link) +
         ": it is a symbolic link that belongs to another user (uid " + std::to_string(link.owner) +
         ")";
}

OsError WritePathError::os_error() const {
  if (link_) return OsError::custom(foreign_link_message(*link_));
  return error_;
}

namespace internal {

Result<WritePath, WritePathError> resolve_way(const std::filesystem::path& path,
                                              bool follow_final) {
  if (auto checked = check_path(path); !checked) {
    return fail(WritePathError(std::move(checked).error()));
  }
  const uid_t self = ::geteuid();
  // The names still to walk, the next one last. The path's own names lie at the bottom, under
  // the names of the links met on the way: `own` of them are still to walk.
  std::vector<std::filesystem::path> ahead(path.begin(), path.end());
  std::reverse(ahead.begin(), ahead.end());
  std::size_t own = ahead.size();
  WritePath result;
  std::filesystem::path& walked = result.path;  // where the names walked so far lead, free of links
  int hops = 0;
  while (!ahead.empty()) {
    const bool from_link = ahead.size() > own;
    if (!from_link) --own;
    std::filesystem::path name = std::move(ahead.back());
    ahead.pop_back();
    if (name.has_root_directory()) {
      walked = std::move(name);
      continue;
    }
    // Never a link: "." and "..", and the empty name after a trailing separator.
    if (name.empty() || name == "." || name == "..") {
      walked /= name;
      continue;
    }
    const std::filesystem::path candidate = walked / name;
    NORVO_ASSIGN_OR_RETURN(const std::optional<Examined> link,
                           examine(candidate, ahead.empty() && !follow_final, self));
    if (!link) {
      // Not followed, or nothing there to follow (missing, or not to be examined): this name
      // and those after it stay as they are.
      struct stat st {};
      result.dangling_link = from_link && ::lstat(candidate.c_str(), &st) != 0;
      walked = candidate;
      for (; !ahead.empty(); ahead.pop_back()) walked /= ahead.back();
      break;
    }
    if (!link->is_link) {
      walked = candidate;
      continue;
    }
    if (++hops > kMaxLinkHops) return fail(WritePathError(OsError::from_errno(ELOOP)));
    // The link's names are walked next: from the link's directory (`walked`), or from the root.
    const std::filesystem::path target(link->text);
    const std::size_t rest = ahead.size();
    ahead.insert(ahead.end(), target.begin(), target.end());
    std::reverse(ahead.begin() + static_cast<std::ptrdiff_t>(rest), ahead.end());
  }
  if (hops == 0) result.path = path;
  return result;
}

}  // namespace internal

Result<std::filesystem::path, WritePathError> resolve_for_writing(const std::filesystem::path& path,
                                                                  bool follow_final) {
  NORVO_ASSIGN_OR_RETURN(internal::WritePath way, internal::resolve_way(path, follow_final));
  return std::move(way.path);
}

namespace {

// The directories whose entries are this process's descriptors, each named by its number. On
// Linux /dev/fd is a link to /proc/self/fd, which is /proc/<pid>/fd, and /proc/thread-self/fd is
// the calling thread's view of the same table (/proc/<pid>/task/<tid>/fd); elsewhere /dev/fd is
// a directory of its own whose entries are device nodes. Each counts as what it resolves to; one
// that does not exist here counts for nothing.
constexpr const char* kDescriptorDirectories[] = {"/dev/fd", "/proc/self/fd",
                                                  "/proc/thread-self/fd"};

// What `dir` resolves to, every symbolic link in it followed; nothing when it cannot be resolved.
std::optional<std::string> resolved_directory(const std::filesystem::path& dir) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(dir.empty() ? "." : dir.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool lists_own_descriptors(const std::filesystem::path& dir) {
  const auto resolved = resolved_directory(dir);
  if (!resolved) return false;
  for (const char* known : kDescriptorDirectories) {
    if (resolved_directory(known) == resolved) return true;
  }
  return false;
}

// The descriptor number an entry named `name` stands for: decimal digits, without a leading zero
// (which the system does not take either), within the range of a descriptor.
std::optional<int> descriptor_number(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name.front() == '0')) return std::nullopt;
  long long number = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
    if (number > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(number);
}

}  // namespace

std::optional<int> descriptor_named_by(const std::filesystem::path& path) {
  if (!check_path(path)) return std::nullopt;
  std::filesystem::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const std::filesystem::path dir = current.parent_path();
    // The entry itself is not followed: on Linux it is a link to whatever file the descriptor
    // holds, which is not what the path names.
    if (const auto number = descriptor_number(current.filename().native())) {
      if (lists_own_descriptors(dir)) return number;
    }
    auto next = followed_once(current);
    if (!next || !*next) return std::nullopt;
    current = std::move(**next);
  }
  return std::nullopt;
}

}  // namespace norvo::os
