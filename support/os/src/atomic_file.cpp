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

#include "internal/open.hpp"
#include "norvo/base/scope_guard.hpp"
#include "norvo/os/display_path.hpp"

namespace norvo::os {
namespace {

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

// Writes the producer's bytes into the entry `name` of `dir` where it is
// (special_files_in_place): a FIFO or a device, opened for writing, never through a link.
Result<void, AtomicWriteError> write_in_place(const Directory& dir, const std::string& name,
                                              const AtomicFileProducer& produce,
                                              const AtomicWriteOptions& options) {
  const std::filesystem::path path = dir.entry_path(name);
  // Not created: what was examined a moment ago is what is written, or nothing.
  auto opened = dir.open_entry(name, O_WRONLY | O_TRUNC);
  if (!opened) return failure(Step::Create, path, std::move(opened).error());
  FileHandle file = std::move(*opened);
  NORVO_TRY(write_content(file.fd(), path, produce, /*writeback=*/false));
  NORVO_TRY(close_written(file, path));
  return confirm(path, options);
}

// Whether the write to the entry `name` of `dir` goes in place: something exists there that is
// neither a regular file, a directory nor a link.
bool goes_in_place(const Directory& dir, const std::string& name) {
  const auto st = dir.entry_status(name);
  return st && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode);
}

// The permission bits of the temporary file, and whether they are set past the umask: the
// replaced file's own bits (keep_existing_mode), or those the options give a new file.
struct TemporaryMode {
  mode_t bits;
  bool forced;
};
TemporaryMode temporary_mode(const std::optional<struct stat>& replaced,
                             const AtomicWriteOptions& options) {
  if (options.keep_existing_mode && replaced) return {replaced->st_mode & 07777, true};
  return {options.mode, false};
}

// The owner and group of the file the write replaces (keep_existing_owner).
struct Owner {
  uid_t user;
  gid_t group;
};
std::optional<Owner> replaced_owner(const std::optional<struct stat>& replaced,
                                    const AtomicWriteOptions& options) {
  if (!options.keep_existing_owner || !replaced) return std::nullopt;
  return Owner{replaced->st_uid, replaced->st_gid};
}

// The file the write replaces, whose mode or owner it keeps: as the caller read it, or the
// regular file at the entry `name` of `dir` now; none for a new file, a link left at the name, or
// anything else.
std::optional<struct stat> replaced_file(const Directory& dir, const std::string& name,
                                         const AtomicWriteOptions& options) {
  if (!options.keep_existing_mode && !options.keep_existing_owner) return std::nullopt;
  if (options.replaced) return options.replaced;
  const auto st = dir.entry_status(name);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return st;
}

// A fresh name for the temporary file of the final name `final_name`, from `prefix` (empty: the
// options' own namer).
std::string temporary_name(const std::string& prefix, const AtomicWriteOptions& options) {
  return options.temporary_name ? options.temporary_name() : prefix + random_suffix();
}

// The temporary file of a write in its directory, open for writing.
struct Temporary {
  std::string name;
  std::filesystem::path path;  // for messages
  FileHandle file;
  dev_t dev = 0;  // which file it is
  ino_t ino = 0;
};

// Create: a new file in `dir` under a fresh temporary name, never opened through whatever may
// already lie at a name.
Result<Temporary, AtomicWriteError> create_temporary(const Directory& dir,
                                                     const std::string& final_name, mode_t mode,
                                                     const AtomicWriteOptions& options) {
  std::string prefix = options.temporary_name ? std::string() : usual_prefix(final_name);
  std::string name;
  int err = EEXIST;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    name = temporary_name(prefix, options);
    // Everything the temporary needs is made before it exists: once it does, nothing may fail
    // for want of memory before the caller holds it and removes it on every failure.
    std::filesystem::path path = dir.entry_path(name);
    auto opened = dir.open_entry(name, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (opened) {
      struct stat st {};
      if (::fstat(opened->fd(), &st) != 0) st = {};
      return Temporary{std::move(name), std::move(path), std::move(*opened), st.st_dev, st.st_ino};
    }
    err = opened.error().code();
    if (err == ENAMETOOLONG && !options.temporary_name) {
      // A final name near the file system's limit leaves no room for what the usual temporary
      // name adds to it: the shortened form fits wherever the final name does.
      std::string shorter = temporary_name_prefix(final_name, dir.name_limit());
      if (shorter != prefix) {
        prefix = std::move(shorter);
        continue;
      }
    }
    if (err != EEXIST) return failure(Step::Create, std::move(path), std::move(opened).error());
  }
  return failure(Step::Create, dir.entry_path(name), OsError::from_errno(err));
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

// Install: the temporary file renamed over the final name (only over the file the caller read,
// when it said which), or linked there when nothing lies there (`replace` false).
Result<void, AtomicWriteError> install(const Directory& dir, const Temporary& temporary,
                                       const std::string& name, const AtomicWriteOptions& options) {
  auto installed = !options.replace   ? dir.rename_without_replacing(temporary.name, name)
                   : options.replaced ? dir.rename_over(temporary.name, name, *options.replaced)
                                      : dir.rename(temporary.name, name);
  if (!installed) return failure(Step::Install, dir.entry_path(name), std::move(installed).error());
  return {};
}

// The directory of a write, ready for the flush that follows the rename, with the path a failure
// of that flush names: both made before the rename.
struct DirectoryToFlush {
  std::filesystem::path path;
  int fd = -1;
  FileHandle reopened;  // when the directory was held open without read permission
};

// OpenDirectory: `dir` made ready for its flush before the rename, so that nothing is left to
// fail for want of memory after it. A directory held open without read permission is opened
// again for reading through itself, which fails as opening it by name would have.
Result<DirectoryToFlush, AtomicWriteError> ready_to_flush(const Directory& dir) {
  DirectoryToFlush ready;
  ready.path = dir.path().empty() ? std::filesystem::path(".") : dir.path();
  if (dir.readable()) {
    ready.fd = dir.fd();
    return ready;
  }
  auto reopened = dir.reopen_readable();
  if (!reopened) return failure(Step::OpenDirectory, ready.path, std::move(reopened).error());
  ready.reopened = std::move(*reopened);
  ready.fd = ready.reopened.fd();
  return ready;
}

// FlushDirectory: the directory's entries to stable storage, so that the new name itself
// survives a crash of the system. The one step after the rename: it allocates nothing, and its
// failure takes the path made before it.
Result<void, AtomicWriteError> flush_directory(DirectoryToFlush& directory) {
  if (auto flushed = full_flush(directory.fd); !flushed) {
    return fail(AtomicWriteError(Step::FlushDirectory, std::move(directory.path),
                                 std::move(flushed).error()));
  }
  return {};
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

Result<void, AtomicWriteError> write_file_atomic(const Directory& dir, const std::string& name,
                                                 const AtomicFileProducer& produce,
                                                 const AtomicWriteOptions& options) {
  if (options.special_files_in_place && goes_in_place(dir, name)) {
    return write_in_place(dir, name, produce, options);
  }
  const std::optional<struct stat> replaced = replaced_file(dir, name, options);
  const TemporaryMode mode = temporary_mode(replaced, options);
  const std::optional<Owner> owner = replaced_owner(replaced, options);
  NORVO_ASSIGN_OR_RETURN(Temporary temporary, create_temporary(dir, name, mode.bits, options));
  // Removed on every failure, while the name holds it: an install that found the final name
  // taken may have left what took it there instead.
  ScopeGuard remove_temporary([&] {
    const auto st = dir.entry_status(temporary.name);
    if (st && st->st_dev == temporary.dev && st->st_ino == temporary.ino) {
      (void)dir.remove(temporary.name);
    }
  });
  set_owner(temporary, owner);
  NORVO_TRY(set_mode(temporary, mode));
  // The new file as a later write names it as the file it replaces: owner and mode as given.
  struct stat made {};
  if (options.installed != nullptr && ::fstat(temporary.file.fd(), &made) != 0) made = {};
  NORVO_TRY(write_content(temporary.file.fd(), temporary.path, produce, /*writeback=*/true,
                          options.unflushed_limit));
  NORVO_TRY(flush_temporary(temporary, options));
  // The rename commits the write: the directory is made ready for its flush first, and the
  // caller's last word comes once nothing but the rename and that flush is left.
  std::optional<DirectoryToFlush> directory;
  if (options.flush) {
    NORVO_ASSIGN_OR_RETURN(directory, ready_to_flush(dir));
  }
  NORVO_TRY(confirm(dir.entry_path(name), options));
  NORVO_TRY(install(dir, temporary, name, options));
  remove_temporary.dismiss();
  if (options.installed != nullptr) *options.installed = made;
  if (!directory) return {};
  return flush_directory(*directory);
}

Result<void, AtomicWriteError> write_file_atomic(const Place& place,
                                                 const AtomicFileProducer& produce,
                                                 const AtomicWriteOptions& options) {
  if (const auto own = place.descriptor()) {
    return write_to_descriptor(*own, place.path(), produce, options);
  }
  if (!place.complete()) {
    const std::string prefix = options.temporary_name ? std::string() : usual_prefix(place.name());
    return failure(Step::Create, place.path().parent_path() / temporary_name(prefix, options),
                   OsError::from_errno(ENOENT));
  }
  return write_file_atomic(place.directory(), place.name(), produce, options);
}

Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                 const AtomicFileProducer& produce,
                                                 const AtomicWriteOptions& options) {
  if (auto checked = check_path(path); !checked) {
    return failure(Step::Resolve, path, std::move(checked).error());
  }
  // The path is walked once, here; everything after goes through the directory it ends in.
  WritePathError error(OsError::from_errno(0));
  if (options.links == Links::OwnOrRoot) {
    auto place = Place::find(path, {.follow_final = options.follow_symlinks,
                                    .descriptors = options.special_files_in_place});
    if (place) return write_file_atomic(*place, produce, options);
    error = std::move(place).error();
  } else {
    auto dir = Directory::open(path.parent_path(), Links::Any);
    if (dir) return write_file_atomic(*dir, path.filename().string(), produce, options);
    error = std::move(dir).error();
  }
  if (error.foreign_link()) return failure(Step::Resolve, path, error.os_error());
  // The temporary file cannot be made where there is no directory to make it in.
  const std::string prefix =
      options.temporary_name ? std::string() : usual_prefix(path.filename().string());
  return failure(Step::Create, path.parent_path() / temporary_name(prefix, options),
                 error.os_error());
}

namespace {

// The producer of exactly `bytes`.
AtomicFileProducer producer_of(std::span<const std::uint8_t> bytes) {
  return [bytes](BufferedFileWriter& writer) -> Result<void, OsError> {
    writer.write(bytes);
    return {};
  };
}

}  // namespace

Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes,
                                                 const AtomicWriteOptions& options) {
  return write_file_atomic(path, producer_of(bytes), options);
}

Result<void, AtomicWriteError> write_file_atomic(const Directory& dir, const std::string& name,
                                                 std::span<const std::uint8_t> bytes,
                                                 const AtomicWriteOptions& options) {
  return write_file_atomic(dir, name, producer_of(bytes), options);
}

namespace {

// A new lock file's permission bits, set past the umask: it holds nothing, and each user who may
// change the guarded file must be able to open it (root, say, making it in a user's directory).
constexpr mode_t kLockFileMode = 0644;

// Rounds of opening the lock file and making it when missing, each lost to another process
// making it in between.
constexpr int kLockOpenAttempts = 8;

bool is_permission_error(int code) { return code == EACCES || code == EPERM || code == EROFS; }

// Makes the open lock file `file` the keeper's alone (FileLock::acquire) when this process may:
// it is its own or this process is root, and it is the keeper's already or can be given the
// keeper's owner and group.
// Otherwise, when it is `made` by this process, it is left readable by all, as without a keeper.
void keep_lock_file(const FileHandle& file, const std::optional<FileLock::Keeper>& keeper,
                    bool made) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return;
  // A file with another name too is another file's as well: whoever linked it there would have
  // it given away or opened up.
  if (st.st_nlink != 1) return;
  const uid_t self = ::geteuid();
  const bool ours = st.st_uid == self || self == 0;
  if (keeper && ours &&
      (st.st_uid == keeper->user || ::fchown(file.fd(), keeper->user, keeper->group) == 0)) {
    if ((st.st_mode & 07777) != 0600) (void)::fchmod(file.fd(), 0600);
    return;
  }
  // Only the lock's reach depends on it: a lock file left with the umask's bits still locks for
  // this process.
  if (made) (void)::fchmod(file.fd(), kLockFileMode);
}

// Opens the lock file `name` in `dir`, making it when missing. Every open refuses a symbolic
// link at its name (ELOOP), dangling or not: whoever may write the directory could otherwise make
// a process run by root create or lock a file anywhere (an empty /etc/nologin stops logins).
Result<FileHandle, OsError> open_lock_file(const Directory& dir, const std::string& name,
                                           const std::optional<FileLock::Keeper>& keeper) {
  for (int attempt = 0;; ++attempt) {
    auto opened = dir.open_entry(name, O_RDWR);
    if (opened) {
      if (keeper) keep_lock_file(*opened, keeper, /*made=*/false);
      return std::move(*opened);
    }
    int first_error = opened.error().code();
    if (first_error == ENOENT) {
      // Made exclusively, so that only a file this process made has its mode set. The last
      // round, after every other was lost to a file made and removed again in between, opens
      // whatever is there by then.
      const bool last = attempt + 1 >= kLockOpenAttempts;
      auto made = dir.open_entry(name, O_RDWR | O_CREAT | (last ? 0 : O_EXCL),
                                 keeper ? mode_t{0600} : kLockFileMode);
      if (made) {
        if (!last) keep_lock_file(*made, keeper, /*made=*/true);
        return std::move(*made);
      }
      if (!last && made.error().code() == EEXIST) continue;  // made meanwhile: open it
      first_error = made.error().code();
    }
    if (!is_permission_error(first_error)) return fail(std::move(opened).error());
    // A descriptor open for reading holds the lock as well.
    if (auto reading = dir.open_entry(name, O_RDONLY)) return std::move(*reading);
    return fail(OsError::from_errno(first_error));
  }
}

}  // namespace

Result<bool, OsError> lock_exclusively_within(int fd, std::chrono::milliseconds patience) noexcept {
  using Clock = std::chrono::steady_clock;
  // A patience beyond what the clock can count waits as long as the lock is held.
  const Clock::time_point start = Clock::now();
  const Clock::time_point give_up =
      patience >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() -
                                                                        start)
          ? Clock::time_point::max()
          : start + patience;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(OsError::last());
    const Clock::time_point now = Clock::now();
    if (now >= give_up) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<void, OsError> lock_exclusively(int fd, std::chrono::milliseconds patience,
                                       const std::function<void()>& on_wait) {
  NORVO_ASSIGN_OR_RETURN(const bool taken, lock_exclusively_within(fd, patience));
  if (taken) return {};
  if (on_wait) on_wait();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(OsError::last());
  }
  return {};
}

Result<FileLock, OsError> FileLock::acquire(const Directory& dir, const std::string& name,
                                            std::chrono::milliseconds patience,
                                            const std::function<void()>& on_wait,
                                            const std::optional<Keeper>& keeper) {
  NORVO_ASSIGN_OR_RETURN(FileHandle file, open_lock_file(dir, name, keeper));
  NORVO_TRY(lock_exclusively(file.fd(), patience, on_wait));
  return FileLock(std::move(file));
}

}  // namespace norvo::os
