// Replacing a file so that a reader, or the next run after a crash, sees either the old content
// or the new, never a mixture: the bytes go to a fresh temporary file in the same directory,
// which is flushed to stable storage and then renamed over the final name (or linked to it
// without replacing anything), after which the directory is flushed. The temporary file is
// removed on every failure path; only a crash of the process can leave one behind.
//
// Also here: the exclusive advisory lock that serialises read-modify-write cycles on one file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "norvo/base/result.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/system_error.hpp"

namespace norvo::os {

struct AtomicWriteOptions {
  // Permission bits of a new file, before the process's file-creation mask.
  mode_t mode = 0666;
  // When the final name already holds a file, give the new file that file's permission bits
  // instead of `mode` (so replacing a document does not change who may read it).
  bool keep_existing_mode = false;
  // False: never replace an existing file; the write then fails with EEXIST when something
  // exists at the final name (the temporary file is removed).
  bool replace = true;
  // When the final name is a symbolic link, write to the file it points at, so the link keeps
  // pointing where it did (otherwise the link itself is replaced by the new file).
  bool follow_symlinks = true;
  // Makes a fresh file name for the temporary file, which is created in the final name's
  // directory; asked again whenever the name it gave is taken. Unset: "." and the final file
  // name, ".tmp-" and sixteen random hex digits.
  std::function<std::string()> temporary_name = {};
};

// The steps of an atomic write, in their order.
enum class AtomicWriteStep : std::uint8_t {
  Resolve,         // following symbolic links at the final name
  Create,          // creating the temporary file (and giving it the kept mode)
  Write,           // writing the content into it; the producer's own failure counts here
  Flush,           // flushing it to stable storage and closing it
  Install,         // renaming it over the final name (or linking it there)
  OpenDirectory,   // opening the directory, to flush it
  FlushDirectory,  // flushing the directory, so that the new name itself is durable
};

// The failure of an atomic write: the step that failed, the path it worked on and the system's
// error. The path is the temporary file for Create, Write and Flush, the final name for Resolve
// and Install, and the directory for the last two steps. Up to Install nothing at the final name
// has changed and the temporary file is removed again; after it the new file is in place, though
// its name may not yet be durable.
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

// Writes the bytes the callback produces. The callback writes into the open temporary file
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

// The path a write to `path` lands on: `path` itself, or, when it is a symbolic link (or a chain
// of them), the path it finally names. A link cycle fails with ELOOP.
Result<std::filesystem::path, OsError> resolve_symlinks(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a lock file, held until the object goes away. Other
// processes taking the same lock wait for it.
class FileLock {
 public:
  FileLock() noexcept = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the descriptor releases the lock

  // Opens (creating with mode 0600 when missing, never creating a directory) and locks
  // `lock_path`, waiting as long as another holder keeps it.
  static Result<FileLock, OsError> acquire(const std::filesystem::path& lock_path);

  // As above, but when another holder still keeps the lock after `patience`, calls `on_wait`
  // once (so that the caller can say what it is waiting for) and then waits on as long as it
  // takes.
  static Result<FileLock, OsError> acquire(const std::filesystem::path& lock_path,
                                           std::chrono::milliseconds patience,
                                           const std::function<void()>& on_wait);

  bool held() const noexcept { return file_.is_open(); }

 private:
  explicit FileLock(FileHandle file) noexcept : file_(std::move(file)) {}
  FileHandle file_;
};

}  // namespace norvo::os
