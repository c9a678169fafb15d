/*
 * Opens files as FileHandle objects that each own one descriptor, and moves bytes through raw
 * descriptors. Every open goes through open_path, which refuses a path holding a NUL before
 * calling openat relative to the working directory with close-on-exec added. The read, write,
 * flush and open loops retry when a signal interrupts them; close does not.
 */
#include "norvo/os/file_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/open.hpp"

namespace norvo::os {

namespace internal {

int open_at(int dir_fd, const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir_fd, path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace internal

namespace {

// The largest single read or write request; the kernel caps transfers near 2 GiB anyway.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

Result<FileHandle, OsError> open_path(const std::filesystem::path& path, int flags, mode_t mode) {
  NORVO_TRY(check_path(path));
  const int fd = internal::open_at(AT_FDCWD, path.c_str(), flags, mode);
  if (fd < 0) return fail(OsError::last());
  return FileHandle(fd);
}

}  // namespace

Result<void, OsError> check_path(const std::filesystem::path& path) {
  // A NUL would end the C string early, so the system would open a shorter path than the one
  // given.
  if (path.native().find('\0') != std::string::npos) {
    return fail(OsError::custom("path contains a NUL character"));
  }
  return {};
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // The held descriptor is closed before the other's is taken, so nothing leaks; the self check
  // keeps a self-move from closing its own descriptor.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void FileHandle::close() noexcept {
  if (fd_ >= 0) {
    // A close interrupted by a signal has still released the descriptor on the platforms this
    // runs on; retrying could close a descriptor reused by someone else.
    (void)::close(fd_);
    fd_ = -1;
  }
}

Result<FileHandle, OsError> FileHandle::create(const std::filesystem::path& path, unsigned mode) {
  return open_path(path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
}

Result<FileHandle, OsError> FileHandle::open_read(const std::filesystem::path& path) {
  return open_path(path, O_RDONLY, 0);
}

Result<FileHandle, OsError> FileHandle::open_regular_read(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer before regular_file can refuse
  // it.
  NORVO_ASSIGN_OR_RETURN(FileHandle file, open_path(path, O_RDONLY | O_NONBLOCK, 0));
  return regular_file(std::move(file));
}

Result<FileHandle, OsError> regular_file(FileHandle file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail(OsError::last());
  if (S_ISDIR(st.st_mode)) return fail(OsError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(OsError::custom("not a regular file"));
  return file;
}

// Loops until `into` is full or a read returns 0, so a short count means the end was reached: 10
// bytes left and 64 asked gives 10.
Result<std::size_t, OsError> read_up_to(int fd, std::span<std::uint8_t> into) {
  std::size_t used = 0;
  while (used < into.size()) {
    const ssize_t n = ::read(fd, into.data() + used, into.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::from_errno(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

Result<void, OsError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Each request is capped at kMaxIo, so a 3 GiB span takes at least three writes.
    std::size_t want = bytes.size() < kMaxIo ? bytes.size() : kMaxIo;
    ssize_t n = ::write(fd, bytes.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::last());
    }
    // A write that takes nothing would otherwise loop forever.
    if (n == 0) return fail(OsError::custom("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, OsError> full_flush(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return fail(OsError::last());
  }
}

}  // namespace norvo::os
