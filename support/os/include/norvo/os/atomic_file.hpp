// Replacing a file so that a reader, or the next run after a crash, sees either the old content
// or the new, never a mixture: the bytes go to a fresh temporary file in the same directory,
// which is flushed to stable storage and then renamed over the final name (or linked to it
// without replacing anything), after which the directory is flushed (both flushes can be left
// out). Every step after the directory is found goes through that directory held open
// (Directory): the temporary file is made, renamed, removed and flushed in the directory that was
// examined, even if a symbolic link takes the place of a directory on the path meanwhile. The
// rename is the commit point: everything that can fail for want of memory, and what the new file
// takes from the one it replaces (owner, mode), is ready before it; after it only the directory's
// flush is left, which allocates nothing. The temporary file is removed on every failure path; only
// a crash of the process can leave one behind. A writer that may be handed a FIFO, a device, or one
// of the process's own descriptors (/dev/stdout) by name can ask for those to be written in place
// instead: replacing them would not deliver the content.
//
// Also here: the exclusive advisory lock that serialises read-modify-write cycles on one file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "norvo/base/result.hpp"
#include "norvo/os/directory.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/path_resolution.hpp"
#include "norvo/os/system_error.hpp"

namespace norvo::os {

struct AtomicWriteOptions {
  // Permission bits of a new file, before the process's file-creation mask.
  mode_t mode = 0666;
  // When the final name already holds a file, give the new file that file's permission bits
  // instead of `mode` (so replacing a document does not change who may read it).
  bool keep_existing_mode = false;
  // When the final name already holds a regular file, give the new file that file's owner and
  // group, where this process may (as root, or a group it belongs to): a file saved by root in
  // a user's directory stays the user's. Where it may not, the new file is this process's, as
  // without the option, and nothing is said. The owner is read from the file to be replaced
  // (never through a link at its name) and set on the temporary file's descriptor, before its
  // permission bits: a change of owner clears the set-id bits.
  bool keep_existing_owner = false;
  // The file this write replaces as the caller read it, from its own descriptor (fstat): when
  // set, keep_existing_mode and keep_existing_owner take its mode and owner, not what lies at
  // the final name when the write begins, and the new file is installed only over that very
  // file (Directory::rename_over): whoever may write the directory could have put something else
  // at the name since the read (a symbolic link of their own, say), which is then left as it is,
  // and the write fails at the Install step.
  std::optional<struct stat> replaced = std::nullopt;
  // Where not null, receives the new file's metadata (from its descriptor) once it is installed:
  // what a later write of the same file names as `replaced`. Left alone by a write in place.
  struct stat* installed = nullptr;
  // False: never replace an existing file; the write then fails with EEXIST when something
  // exists at the final name (the temporary file is removed).
  bool replace = true;
  // When the final name is a symbolic link, write to the file it points at, so the link keeps
  // pointing where it did (otherwise the link itself is replaced by the new file). With
  // Links::Any a link at the final name is always replaced.
  bool follow_symlinks = true;
  // Which symbolic links the way to the file may go through (the final name's too, when
  // followed). Links::OwnOrRoot: the path is walked once (Place::find): a link of another user
  // fails the Resolve step with its refusal, before anything is created, and a directory on the
  // way replaced by a link after it was looked at is not followed. Links::Any: the system opens
  // the directory, following every link.
  Links links = Links::OwnOrRoot;
  // False: neither the new file nor its directory is flushed to stable storage. Every process
  // still sees the old file or the whole new one, and a killed process leaves no partial file
  // under the final name; only after a crash of the system may the name hold an incomplete file
  // or none. For many files whose loss in a power failure costs no more than writing them again.
  bool flush = true;
  // Where not 0, the most bytes of the new file's content that may wait in the page cache at once,
  // written but not yet on the disk (BufferedFileWriter::bound_unflushed), the last of them
  // waited for before the file is installed. For a process whose page cache counts against a
  // memory limit, which the system cannot give back until the disk has it. The content's pieces
  // reach the disk, but that is no flush: the file's metadata, its directory and the disk's own
  // cache are left as `flush` says. A write in place (special_files_in_place) takes no bound.
  std::size_t unflushed_limit = 0;
  // Makes a fresh file name for the temporary file, which is created in the final name's
  // directory; asked again whenever the name it gave is taken. Unset: "." and the final file
  // name, ".tmp-" and sixteen random hex digits.
  std::function<std::string()> temporary_name = {};
  // Called once the temporary file holds the whole content, flushed to stable storage, just
  // before it is installed: the caller's last word on whether the write goes ahead (a command
  // shows its report here, so that a report that cannot be shown leaves nothing behind). Its
  // failure fails the write at the Install step: nothing at the final name has changed and the
  // temporary file is removed.
  std::function<Result<void, OsError>()> before_install = {};
  // When what the final name finally names (through symbolic links) exists and is neither a
  // regular file nor a directory (a FIFO, a device), write the content into it where it is: open
  // it for writing, truncating what can be truncated, write, close; no temporary file, no flush.
  // Renaming a new file over it would take the node's place, and whoever waits at the other end
  // would get nothing. A final name that names one of the process's own descriptors
  // (/dev/stdout, /dev/fd/N, /proc/self/fd/N: PlaceOptions::descriptors) is written through that
  // descriptor, whatever it holds: neither reopened, truncated nor closed, so a file opened for
  // appending keeps what it held; a regular file reached so is flushed (unless `flush` is
  // false), and a descriptor that is closed or open only for reading fails the write.
  // `before_install` then runs once the content is written, as there is nothing left to hold
  // back. Any other final name, holding nothing or a regular file, is written atomically.
  bool special_files_in_place = false;
};

// The steps of an atomic write, in their order.
enum class AtomicWriteStep : std::uint8_t {
  Resolve,         // walking the path: the symbolic links on the way and at the final name
  Create,          // creating the temporary file (and giving it the kept owner and mode)
  Write,           // writing the content into it; the producer's own failure counts here
  Flush,           // flushing it to stable storage and closing it
  OpenDirectory,   // opening the directory, for the flush that follows the rename
  Install,         // renaming it over the final name (or linking it there)
  FlushDirectory,  // flushing the directory, so that the new name itself is durable
};

// The failure of an atomic write: the step that failed, the path it worked on and the system's
// error. The path is the temporary file for Create (opening the directory too), Write and Flush,
// the final name for Resolve and Install, and the directory for OpenDirectory and
// FlushDirectory. Up to Install nothing at the final name has changed and the temporary file is
// removed again. A failure of FlushDirectory, the one step after it, comes with the new file in
// place, though its name may not yet be durable; that error is made without allocating (its path
// was made before the rename, its system error carries no text of its own). A write in place
// (special_files_in_place) names the final name at every step, opening it being Create; what it
// wrote before a failure stays written.
class AtomicWriteError {
 public:
  AtomicWriteError(AtomicWriteStep step, std::filesystem::path path, OsError error)
      : step_(step), path_(std::move(path)), error_(std::move(error)) {}

  AtomicWriteStep step() const noexcept { return step_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  const OsError& os_error() const noexcept { return error_; }
  // The system error's number and text, for callers that report nothing else.
  int code() const noexcept { return error_.code(); }
  std::string message() const { return error_.message(); }

 private:
  AtomicWriteStep step_;
  std::filesystem::path path_;
  OsError error_;
};

// Writes the bytes the callback produces to `path`, walked once (Place::find, or the system's
// open of its directory with Links::Any). The callback writes into the open temporary file
// through the buffered writer and may fail on its own; its first failure, or the writer's, ends
// the write. Nothing at the final name changes unless every step up to Install succeeds. This is
// the one place where a file is written this way: the state file, the documents and the objects
// of a backup target all come through here.
using AtomicFileProducer = std::function<Result<void, OsError>(BufferedFileWriter&)>;
Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                 const AtomicFileProducer& produce,
                                                 const AtomicWriteOptions& options = {});

// Writes `bytes` as the whole new content of `path`.
Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes,
                                                 const AtomicWriteOptions& options = {});

// The same write to the entry `name` of the directory `dir`, held open by the caller (who may
// have read the file through it): nothing is resolved and no path is walked again. A symbolic
// link at the name is never followed (`follow_symlinks` and `links` play no part): it is
// replaced, or with special_files_in_place left as it is and replaced too. A FIFO or a device at
// the name is written in place with special_files_in_place; a name of one of the process's own
// descriptors has no meaning here. Failures name the entry's path in `dir` (Directory::path).
Result<void, AtomicWriteError> write_file_atomic(const Directory& dir, const std::string& name,
                                                 const AtomicFileProducer& produce,
                                                 const AtomicWriteOptions& options = {});

// The same write to where one walk of a path led (Place::find, with its descriptors told apart
// for special_files_in_place): through the process's own descriptor when the path names one, else
// to the final name in the directory held, as above. The place must be complete(): the Create
// step fails with ENOENT otherwise.
Result<void, AtomicWriteError> write_file_atomic(const Place& place,
                                                 const AtomicFileProducer& produce,
                                                 const AtomicWriteOptions& options = {});

// Writes `bytes` as the whole new content of the entry `name` of `dir`.
Result<void, AtomicWriteError> write_file_atomic(const Directory& dir, const std::string& name,
                                                 std::span<const std::uint8_t> bytes,
                                                 const AtomicWriteOptions& options = {});

// A stand-in for `name` of at most `room` bytes, for a name that leaves no room for what a caller
// adds to it: `name` itself when it fits; otherwise its start, cut at a character boundary, then
// "~" and sixteen hex digits of a hash of the whole name, so that long names that begin alike
// stay apart.
std::string shortened_name(std::string_view name, std::size_t room);

// The start of the names write_file_atomic gives its temporary files for the final name `name`
// in a directory whose file system takes names of up to `name_limit` bytes; sixteen random
// lower-case hex digits follow it. Usually "." + name + ".tmp-". When that would make the
// temporary's name too long while `name` itself fits, shortened_name stands in for `name`.
// write_file_atomic turns to that form when the system refuses the usual one as too long.
std::string temporary_name_prefix(std::string_view name, std::size_t name_limit);

// Whether `candidate` is a name write_file_atomic may have given a temporary file for the final
// name `name` in a directory whose name limit is `name_limit`: the usual prefix or the shortened
// one above, then exactly sixteen lower-case hex digits. This is how a writer that holds the
// final name's lock finds the temporaries that a killed predecessor left.
bool is_temporary_name(std::string_view candidate, std::string_view name, std::size_t name_limit);

// Takes an exclusive advisory lock (flock) on the open file `fd`: at once when it is free; else,
// within `patience`, tried at growing intervals (a lock that is free at once, the usual case,
// costs one call); then `on_wait`, when given, is called once (so that the caller can say what it
// waits for) and the lock is awaited as long as it takes. Fails with the system's error when the
// file cannot be locked.
Result<void, OsError> lock_exclusively(int fd, std::chrono::milliseconds patience,
                                       const std::function<void()>& on_wait);
// Tries for that lock as lock_exclusively does within `patience`, and no longer: whether it was
// taken, or the system's error.
Result<bool, OsError> lock_exclusively_within(int fd, std::chrono::milliseconds patience) noexcept;

// An exclusive advisory lock (flock) on a lock file, held until the object goes away. Other
// processes taking the same lock wait for it. The lock file holds nothing: a new one is made
// readable by everyone (mode 0644 whatever the umask), so that every user who may change what
// it guards can take it, and one that cannot be opened for writing is opened for reading, which
// holds the lock just as well (a read-only directory, a lock file another user made).
class FileLock {
 public:
  FileLock() noexcept = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the descriptor releases the lock

  // Who a lock file belongs to when only the users who may change the guarded file may hold it.
  struct Keeper {
    uid_t user;
    gid_t group;
  };

  // Opens the lock file `name` in the directory `dir`, held open by the caller, making it when
  // missing, and locks it: at once when it is free, else within `patience` tried at growing
  // intervals, then `on_wait` is called once (so that the caller can say what it waits for) and
  // the lock is awaited as long as another holder keeps it. The file is never opened through a
  // symbolic link at its name (ELOOP), dangling or not: nothing is made where a link points.
  // Fails with the system's error when the file can be neither opened nor made (the reason that
  // opening it, or making it when missing, met) or cannot be locked. With a
  // `keeper` (the owner of the guarded file), the lock file is the keeper's alone where this
  // process can make it so: a new one, or one this process may change (its own, or any, run as
  // root), gets the keeper's owner and group and mode 0600, so that no other user can open it
  // to hold the lock and keep every command waiting; root and the keeper can. Where this process
  // can give it neither (another user, not root, making it), it is made as without a keeper,
  // readable by all, so that the keeper can still take it. A lock file found with more than one
  // name (a hard link to a file elsewhere) is locked as it is: its owner and mode are the other
  // file's too, and are left alone.
  static Result<FileLock, OsError> acquire(const Directory& dir, const std::string& name,
                                           std::chrono::milliseconds patience,
                                           const std::function<void()>& on_wait,
                                           const std::optional<Keeper>& keeper = std::nullopt);

  bool held() const noexcept { return file_.is_open(); }

 private:
  explicit FileLock(FileHandle file) noexcept : file_(std::move(file)) {}
  FileHandle file_;
};

}  // namespace norvo::os
