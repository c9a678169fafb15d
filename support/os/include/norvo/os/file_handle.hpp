// Open file descriptors: the handle that closes one, the check every path passes before the
// system sees it, reading and writing whole buffers, and the full flush to stable storage. Every
// open that the system may interrupt with a signal is retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "norvo/base/result.hpp"
#include "norvo/os/system_error.hpp"

namespace norvo::os {

// Permission bits of new files and directories, before the umask: the usual ones, and the
// private ones for what only the owner may read (objects of a backup target, restored files).
inline constexpr unsigned kDefaultFileMode = 0666;
inline constexpr unsigned kDefaultDirMode = 0777;
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// An open file descriptor, closed when the handle goes away. Close errors are not reported: by
// the time a handle closes, the data that matters has been flushed with full_flush.
class FileHandle {
 public:
  FileHandle() noexcept = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  // Creates the file or truncates an existing one, for writing; a new file gets permission bits
  // `mode` before the umask.
  static Result<FileHandle, OsError> create(const std::filesystem::path& path,
                                            unsigned mode = kDefaultFileMode);
  // Opens an existing file, or a directory, read-only.
  static Result<FileHandle, OsError> open_read(const std::filesystem::path& path);
  // Opens an existing regular file read-only. The open never waits (a FIFO without a writer
  // does not block it), and anything but a regular file is refused before a byte is read: a
  // directory with the system's is-a-directory error, anything else with "not a regular file".
  static Result<FileHandle, OsError> open_regular_read(const std::filesystem::path& path);

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close() noexcept;

 private:
  int fd_ = -1;
};

// Refuses a path that holds a NUL character ("path contains a NUL character"): the system reads
// a path only up to its first NUL, so it would act on another, shorter path. Every call of this
// library that hands a path to the system checks it first; a path that comes from the command
// line cannot hold one, a path read from a file can.
Result<void, OsError> check_path(const std::filesystem::path& path);

// Writes every byte, continuing after partial writes and retrying interrupted ones. A write that
// accepts no bytes fails with "failed to write whole buffer".
Result<void, OsError> write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads into `into` until it is full or the file ends, retrying interrupted reads; returns how
// many bytes came. Allocates nothing.
Result<std::size_t, OsError> read_up_to(int fd, std::span<std::uint8_t> into);

// Brings the file's data and metadata (or a directory's entries) to stable storage: fcntl with
// F_FULLFSYNC where the platform has it, fsync elsewhere; retried while interrupted.
Result<void, OsError> full_flush(int fd);

// The regular file that `fd` holds, now open read-only and checked as open_regular_read checks
// it: the descriptor itself when it is one, else the is-a-directory error or "not a regular file".
Result<FileHandle, OsError> regular_file(FileHandle file);

}  // namespace norvo::os
