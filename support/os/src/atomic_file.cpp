#include "norvo/os/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/open_without_links.hpp"
#include "norvo/base/scope_guard.hpp"
#include "norvo/os/descriptor_path.hpp"
#include "norvo/os/display_path.hpp"

namespace norvo::os {
namespace {

// Symbolic links followed before giving up, as the kernel does for one path walk.
constexpr int kMaxLinkHops = 40;
// Attempts at a fresh temporary name before giving up on a crowded directory.
constexpr int kTemporaryNameAttempts = 64;
// The kernel is asked to start writing the temporary file back each time this much more of it
// has been written: the full flush that follows the write then finds most of a large file
// already on its way to the disk, instead of all of it waiting in memory.
constexpr std::size_t kWritebackStride = std::size_t{8} << 20;

// Sixteen lower-case hex digits of `value`, the most significant first.
std::string hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 0; i < 16; ++i) out[i] = kDigits[(value >> (60 - 4 * i)) & 0xF];
  return out;
}

// Sixteen hex digits that no other writer in the directory is likely to pick at the same time.
std::string random_suffix() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    static std::atomic<std::uint64_t> counter{0};
    value = (static_cast<std::uint64_t>(::getpid()) << 32) ^
            static_cast<std::uint64_t>(std::time(nullptr)) ^
            (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
  }
  return hex16(value);
}

// What the usual temporary name adds to the final name: ".", ".tmp-" and the random digits.
constexpr std::string_view kTemporaryMiddle = ".tmp-";
constexpr std::size_t kSuffixDigits = 16;
constexpr std::size_t kUsualAddition = 1 + kTemporaryMiddle.size() + kSuffixDigits;
// FNV-1a: the shortened form needs only to tell long names that begin alike apart.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// "." + `name` + ".tmp-". Built by appending: g++ 12 warns (-Wrestrict) about the copies of
// prepending to a std::string.
std::string usual_prefix(std::string_view name) {
  std::string out;
  out.reserve(1 + name.size() + kTemporaryMiddle.size());
  out.append(".").append(name).append(kTemporaryMiddle);
  return out;
}

bool is_suffix(std::string_view digits) {
  return digits.size() == kSuffixDigits && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Moves `from` to `to` when nothing exists at `to`; EEXIST otherwise.
Result<void, OsError> publish_without_replacing(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(OsError::last());
#endif
  // A file system without the no-replace rename: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(OsError::last());
  (void)::unlink(from.c_str());
  return {};
}

using Step = AtomicWriteStep;

// The failure of an atomic write at `step`, on the path `at`.
auto failure(Step step, const std::filesystem::path& at, OsError error) {
  return fail(AtomicWriteError(step, at, std::move(error)));
}

// Write: the producer's bytes into `fd` through a buffered writer, the producer's failure first.
// With `writeback` the kernel is asked to write the bytes back as they go (kWritebackStride);
// with an `unflushed_limit`, no more than that waits for the disk at once.
Result<void, AtomicWriteError> write_content(int fd, const std::filesystem::path& at,
                                             const AtomicFileProducer& produce, bool writeback,
                                             std::size_t unflushed_limit = 0) {
  BufferedFileWriter writer(fd);
  if (writeback) writer.start_writeback_every(kWritebackStride);
  if (unflushed_limit != 0) writer.bound_unflushed(unflushed_limit);
  auto produced = produce(writer);
  auto finished = writer.finish();
  if (!produced) return failure(Step::Write, at, std::move(produced).error());
  if (!finished) return failure(Step::Write, at, std::move(finished).error());
  return {};
}

// Flush, its end: closes the written file, whose close may still report a lost write.
Result<void, AtomicWriteError> close_written(FileHandle& file, const std::filesystem::path& at) {
  if (::close(file.release()) != 0 && errno != EINTR) {
    return failure(Step::Flush, at, OsError::last());
  }
  return {};
}

// Install, its start: the caller's last word on whether the write goes ahead (before_install).
Result<void, AtomicWriteError> confirm(const std::filesystem::path& target,
                                       const AtomicWriteOptions& options) {
  if (!options.before_install) return {};
  if (auto go_ahead = options.before_install(); !go_ahead) {
    return failure(Step::Install, target, std::move(go_ahead).error());
  }
  return {};
}

// Writes the producer's bytes through the process's own descriptor `fd`, which `path` names,
// where it stands: from its offset, or at the end of a file opened for appending; not reopened,
// not truncated, not closed. A regular file reached so is then flushed (unless left out) as a
// replaced one would be, so that what the caller reports next is on stable storage; nothing
// else of it is flushed.
Result<void, AtomicWriteError> write_to_descriptor(int fd, const std::filesystem::path& path,
                                                   const AtomicFileProducer& produce,
                                                   const AtomicWriteOptions& options) {
  NORVO_TRY(write_content(fd, path, produce, /*writeback=*/false));
  struct stat st {};
  if (options.flush && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto flushed = full_flush(fd); !flushed) {
      return failure(Step::Flush, path, std::move(flushed).error());
    }
  }
  return confirm(path, options);
}

// Opens the file `path` names for writing, as a write in place or a temporary file wants it:
// with Links::OwnOrRoot, with the system refusing any link on the way (`path` has been freed of
// the links that may be followed). The descriptor, or -1 with errno set.
int open_for_writing(const std::filesystem::path& path, int flags, mode_t mode,
                     const AtomicWriteOptions& options) {
  if (options.links == Links::OwnOrRoot) {
    return internal::open_without_links(path.c_str(), flags, mode);
  }
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Writes the producer's bytes into what `path` names, where it is (special_files_in_place):
// through the process's own descriptor it names, or into `target`, what it finally names.
Result<void, AtomicWriteError> write_in_place(const std::filesystem::path& path,
                                              const std::filesystem::path& target,
                                              const AtomicFileProducer& produce,
                                              const AtomicWriteOptions& options) {
  if (const auto own = descriptor_named_by(path)) {
    return write_to_descriptor(*own, path, produce, options);
  }
  // Not created: what was examined a moment ago is what is written, or nothing.
  const int fd = open_for_writing(target, O_WRONLY | O_TRUNC, 0, options);
  if (fd < 0) return failure(Step::Create, path, OsError::last());
  FileHandle file(fd);
  NORVO_TRY(write_content(file.fd(), path, produce, /*writeback=*/false));
  NORVO_TRY(close_written(file, path));
  return confirm(path, options);
}

// Whether the write to `path` goes in place: it names one of the process's own descriptors
// (whatever that holds: a file renamed over would leave the descriptor writing to a file that no
// longer has a name), or `target`, what it finally names, is something that exists and is
// neither a regular file nor a directory. The descriptor is found from the path itself, not its
// textual resolution: /dev/stdout leads to a link such as "pipe:[123]" that names no file.
bool goes_in_place(const std::filesystem::path& path, const std::filesystem::path& target) {
  if (descriptor_named_by(path)) return true;
  struct stat st {};
  return ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Resolve: the path the write lands on, `path` itself or what its links name (every link on the
// way, with Links::OwnOrRoot; otherwise those at the final name, which the system would not
// follow in a rename).
Result<std::filesystem::path, AtomicWriteError> resolve_target(const std::filesystem::path& path,
                                                               const AtomicWriteOptions& options) {
  if (options.links == Links::OwnOrRoot) {
    auto resolved = resolve_for_writing(path, options.follow_symlinks);
    if (!resolved) return failure(Step::Resolve, path, resolved.error().os_error());
    return std::move(*resolved);
  }
  if (!options.follow_symlinks) return path;
  auto resolved = resolve_symlinks(path);
  if (!resolved) return failure(Step::Resolve, path, std::move(resolved).error());
  return std::move(*resolved);
}

// The permission bits of the temporary file, and whether they are set past the umask: the
// replaced file's own bits (keep_existing_mode), or those the options give a new file.
struct TemporaryMode {
  mode_t bits;
  bool forced;
};
TemporaryMode temporary_mode(const std::filesystem::path& target,
                             const AtomicWriteOptions& options) {
  if (options.keep_existing_mode) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return {st.st_mode & 07777, true};
    }
  }
  return {options.mode, false};
}

// The owner and group of the regular file at `target` that the write replaces
// (keep_existing_owner); none for a new file, a link left at the name, or anything else.
struct Owner {
  uid_t user;
  gid_t group;
};
std::optional<Owner> replaced_owner(const std::filesystem::path& target,
                                    const AtomicWriteOptions& options) {
  if (!options.keep_existing_owner) return std::nullopt;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Owner{st.st_uid, st.st_gid};
}

// The temporary file of a write, open for writing.
struct Temporary {
  std::filesystem::path path;
  FileHandle file;
};

// Create: a new file in `dir` under a fresh temporary name, never opened through whatever may
// already lie at a name.
Result<Temporary, AtomicWriteError> create_temporary(const std::filesystem::path& dir,
                                                     const std::string& final_name, mode_t mode,
                                                     const AtomicWriteOptions& options) {
  std::string prefix = options.temporary_name ? std::string() : usual_prefix(final_name);
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    temporary =
        dir / (options.temporary_name ? options.temporary_name() : prefix + random_suffix());
    if (auto checked = check_path(temporary); !checked) {
      return failure(Step::Create, temporary, std::move(checked).error());
    }
    fd = open_for_writing(temporary, O_WRONLY | O_CREAT | O_EXCL, mode, options);
    if (fd < 0 && errno == ENAMETOOLONG && !options.temporary_name) {
      // A final name near the file system's limit leaves no room for what the usual temporary
      // name adds to it: the shortened form fits wherever the final name does.
      std::string shorter = temporary_name_prefix(final_name, file_name_limit(dir));
      if (shorter != prefix) {
        prefix = std::move(shorter);
        continue;
      }
      errno = ENAMETOOLONG;
    }
    if (fd < 0 && errno != EEXIST) return failure(Step::Create, temporary, OsError::last());
  }
  if (fd < 0) return failure(Step::Create, temporary, OsError::from_errno(EEXIST));
  return Temporary{std::move(temporary), FileHandle(fd)};
}

// Create, its end: gives the temporary file the kept owner and group, through its descriptor.
// A process that may not (one that is not root, a file system without owners) leaves the file
// its own, as it would be without the option. Done before set_mode: a change of owner clears
// the set-id bits that mode may hold.
void set_owner(const Temporary& temporary, const std::optional<Owner>& owner) {
  if (owner) (void)::fchown(temporary.file.fd(), owner->user, owner->group);
}

// Create, its end: gives the temporary file the kept mode, which the umask may have narrowed.
Result<void, AtomicWriteError> set_mode(const Temporary& temporary, const TemporaryMode& mode) {
  if (mode.forced && ::fchmod(temporary.file.fd(), mode.bits) != 0) {
    return failure(Step::Create, temporary.path, OsError::last());
  }
  return {};
}

// Flush: the whole temporary file to stable storage (unless left out), then closed.
Result<void, AtomicWriteError> flush_temporary(Temporary& temporary,
                                               const AtomicWriteOptions& options) {
  if (options.flush) {
    if (auto flushed = full_flush(temporary.file.fd()); !flushed) {
      return failure(Step::Flush, temporary.path, std::move(flushed).error());
    }
  }
  return close_written(temporary.file, temporary.path);
}

// Install: the temporary file renamed over `target`, or linked there when nothing lies there
// (`replace` false).
Result<void, AtomicWriteError> install(const std::filesystem::path& temporary,
                                       const std::filesystem::path& target, bool replace) {
  if (replace) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      return failure(Step::Install, target, OsError::last());
    }
  } else if (auto published = publish_without_replacing(temporary, target); !published) {
    return failure(Step::Install, target, std::move(published).error());
  }
  return {};
}

// The directory of a write, open for the flush that follows the rename, with the path a failure
// of that flush names: both made before the rename.
struct DirectoryToFlush {
  std::filesystem::path path;
  FileHandle handle;
};

// OpenDirectory: `dir` (empty: the working directory), opened before the rename, so that what
// the flush after it needs is ready and nothing is left to fail for want of memory.
Result<DirectoryToFlush, AtomicWriteError> open_directory(const std::filesystem::path& dir) {
  std::filesystem::path directory = dir.empty() ? std::filesystem::path(".") : dir;
  for (;;) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return DirectoryToFlush{std::move(directory), FileHandle(fd)};
    if (errno != EINTR) return failure(Step::OpenDirectory, directory, OsError::last());
  }
}

// FlushDirectory: the directory's entries to stable storage, so that the new name itself
// survives a crash of the system. The one step after the rename: it allocates nothing, and its
// failure takes the path made before it.
Result<void, AtomicWriteError> flush_directory(DirectoryToFlush& directory) {
  if (auto flushed = full_flush(directory.handle.fd()); !flushed) {
    return fail(AtomicWriteError(Step::FlushDirectory, std::move(directory.path),
                                 std::move(flushed).error()));
  }
  return {};
}

// The text of the symbolic link `name` in the directory `dir_fd` (the link `dir_fd` itself when
// `name` is empty), whose metadata is `st`.
Result<std::string, OsError> link_text(int dir_fd, const char* name, const struct stat& st) {
  std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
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
  const int fd = ::open(candidate.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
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
  auto text = link_text(at, name, st);
  if (!text) return fail(WritePathError(std::move(text).error()));
  return Examined{.is_link = true, .text = std::move(*text)};
}

}  // namespace

std::string shortened_name(std::string_view name, std::size_t room) {
  if (name.size() <= room) return std::string(name);
  constexpr std::size_t kHashPart = 1 + 16;  // "~" and the digits
  std::size_t kept = room > kHashPart ? room - kHashPart : 0;
  // Never the first bytes of a character without its last.
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  std::string out;
  out.reserve(kept + kHashPart);
  out.append(name.substr(0, kept)).append("~").append(hex16(name_hash(name)));
  return out;
}

std::string temporary_name_prefix(std::string_view name, std::size_t name_limit) {
  // A final name that is itself too long keeps the usual form: creating the temporary file
  // then fails as the final name would, before anything else is done.
  if (name.size() > name_limit) return usual_prefix(name);
  return usual_prefix(
      shortened_name(name, name_limit > kUsualAddition ? name_limit - kUsualAddition : 0));
}

bool is_temporary_name(std::string_view candidate, std::string_view name, std::size_t name_limit) {
  for (const std::string& prefix : {usual_prefix(name), temporary_name_prefix(name, name_limit)}) {
    if (candidate.size() == prefix.size() + kSuffixDigits && candidate.starts_with(prefix) &&
        is_suffix(candidate.substr(prefix.size()))) {
      return true;
    }
  }
  return false;
}

Result<std::filesystem::path, OsError> resolve_symlinks(const std::filesystem::path& path) {
  NORVO_TRY(check_path(path));
  std::filesystem::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    // A name that cannot be examined is written as it is: the write reports its own error.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    NORVO_ASSIGN_OR_RETURN(const std::string target, link_text(AT_FDCWD, current.c_str(), st));
    std::filesystem::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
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

Result<std::filesystem::path, WritePathError> resolve_for_writing(const std::filesystem::path& path,
                                                                  bool follow_final) {
  if (auto checked = check_path(path); !checked) {
    return fail(WritePathError(std::move(checked).error()));
  }
  const uid_t self = ::geteuid();
  // The names still to walk, the next one last.
  std::vector<std::filesystem::path> ahead(path.begin(), path.end());
  std::reverse(ahead.begin(), ahead.end());
  std::filesystem::path walked;  // where the names walked so far lead, free of links
  int hops = 0;
  while (!ahead.empty()) {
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
  if (hops == 0) return path;
  return walked;
}

Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                 const AtomicFileProducer& produce,
                                                 const AtomicWriteOptions& options) {
  if (auto checked = check_path(path); !checked) {
    return failure(Step::Resolve, path, std::move(checked).error());
  }
  NORVO_ASSIGN_OR_RETURN(const std::filesystem::path target, resolve_target(path, options));
  if (options.special_files_in_place && goes_in_place(path, target)) {
    return write_in_place(path, target, produce, options);
  }
  const std::filesystem::path dir = target.parent_path();
  const TemporaryMode mode = temporary_mode(target, options);
  const std::optional<Owner> owner = replaced_owner(target, options);
  NORVO_ASSIGN_OR_RETURN(Temporary temporary,
                         create_temporary(dir, target.filename().string(), mode.bits, options));
  ScopeGuard remove_temporary([&temporary] { (void)::unlink(temporary.path.c_str()); });
  set_owner(temporary, owner);
  NORVO_TRY(set_mode(temporary, mode));
  NORVO_TRY(write_content(temporary.file.fd(), temporary.path, produce, /*writeback=*/true,
                          options.unflushed_limit));
  NORVO_TRY(flush_temporary(temporary, options));
  // The rename commits the write: the directory is opened first, and the caller's last word
  // comes once nothing but the rename and that directory's flush is left.
  std::optional<DirectoryToFlush> directory;
  if (options.flush) {
    NORVO_ASSIGN_OR_RETURN(directory, open_directory(dir));
  }
  NORVO_TRY(confirm(target, options));
  NORVO_TRY(install(temporary.path, target, options.replace));
  remove_temporary.dismiss();
  if (!directory) return {};
  return flush_directory(*directory);
}

Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes,
                                                 const AtomicWriteOptions& options) {
  return write_file_atomic(
      path,
      [bytes](BufferedFileWriter& writer) -> Result<void, OsError> {
        writer.write(bytes);
        return {};
      },
      options);
}

namespace {

// A new lock file's permission bits, set past the umask: it holds nothing, and each user who may
// change the guarded file must be able to open it (root, say, making it in a user's directory).
constexpr mode_t kLockFileMode = 0644;

// Rounds of opening the lock file and making it when missing, each lost to another process
// making it in between.
constexpr int kLockOpenAttempts = 8;

bool is_permission_error(int code) { return code == EACCES || code == EPERM || code == EROFS; }

// Every open of the lock file refuses a symbolic link at its name (ELOOP), dangling or not, and
// on the way to it: whoever may write the directory could otherwise make a process run by root
// create or lock a file anywhere (an empty /etc/nologin stops logins). The way is freed first of
// the links that may be followed (resolve_for_writing).
Result<FileHandle, OsError> open_lock_file(const std::filesystem::path& lock_path) {
  auto resolved = resolve_for_writing(lock_path, /*follow_final=*/false);
  if (!resolved) return fail(resolved.error().os_error());
  const char* const path = resolved->c_str();
  for (int attempt = 0;; ++attempt) {
    int fd = internal::open_without_links(path, O_RDWR);
    if (fd >= 0) return FileHandle(fd);
    int first_error = errno;
    if (first_error == ENOENT) {
      // Made exclusively, so that only a file this process made has its mode set. The last
      // round, after every other was lost to a file made and removed again in between, opens
      // whatever is there by then.
      const bool last = attempt + 1 >= kLockOpenAttempts;
      fd =
          internal::open_without_links(path, O_RDWR | O_CREAT | (last ? 0 : O_EXCL), kLockFileMode);
      if (fd >= 0) {
        // Only the lock's reach depends on it: a lock file left with the umask's bits still
        // locks for this process.
        if (!last) (void)::fchmod(fd, kLockFileMode);
        return FileHandle(fd);
      }
      if (!last && errno == EEXIST) continue;  // made meanwhile: open it
      first_error = errno;
    }
    if (!is_permission_error(first_error)) return fail(OsError::from_errno(first_error));
    // A descriptor open for reading holds the lock as well.
    fd = internal::open_without_links(path, O_RDONLY);
    if (fd >= 0) return FileHandle(fd);
    return fail(OsError::from_errno(first_error));
  }
}

Result<void, OsError> lock_waiting(const FileHandle& file) {
  while (::flock(file.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(OsError::last());
  }
  return {};
}

// Whether the lock was free and is now taken.
Result<bool, OsError> lock_if_free(const FileHandle& file) {
  for (;;) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(OsError::last());
  }
}

}  // namespace

Result<FileLock, OsError> FileLock::acquire(const std::filesystem::path& lock_path) {
  NORVO_ASSIGN_OR_RETURN(FileHandle file, open_lock_file(lock_path));
  NORVO_TRY(lock_waiting(file));
  return FileLock(std::move(file));
}

Result<FileLock, OsError> FileLock::acquire(const std::filesystem::path& lock_path,
                                            std::chrono::milliseconds patience,
                                            const std::function<void()>& on_wait) {
  using Clock = std::chrono::steady_clock;
  NORVO_ASSIGN_OR_RETURN(FileHandle file, open_lock_file(lock_path));
  // Within the patience the lock is tried at growing intervals; a lock that is free at once,
  // the usual case, costs one call.
  const Clock::time_point give_up = Clock::now() + patience;
  std::chrono::milliseconds pause{1};
  for (;;) {
    NORVO_ASSIGN_OR_RETURN(const bool taken, lock_if_free(file));
    if (taken) return FileLock(std::move(file));
    const Clock::time_point now = Clock::now();
    if (now >= give_up) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  on_wait();
  NORVO_TRY(lock_waiting(file));
  return FileLock(std::move(file));
}

}  // namespace norvo::os
