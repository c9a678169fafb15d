#include "norvo/os/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvo/base/parallel.hpp"
#include "norvo/base/scope_guard.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/os/memory_limit.hpp"

namespace norvo::os {

namespace {

// The largest single read or write request; the kernel caps transfers near 2 GiB anyway.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

}  // namespace

namespace {

// The failure of a read whose bytes cannot be held: "cannot hold {} bytes in memory" for a file
// of known size, "cannot hold more than {} bytes in memory" for one that kept growing past what
// had been read (a stream without end, such as /dev/zero).
OsError cannot_hold(std::uint64_t bytes, bool more) {
  return OsError::custom(cannot_hold_text(bytes, more));
}

// Whether the file at `fd` ends here: a read of one more byte finds nothing. A byte found is
// lost, but then the file is refused anyway.
Result<bool, OsError> at_end(int fd) {
  for (;;) {
    std::uint8_t probe = 0;
    const ssize_t n = ::read(fd, &probe, 1);
    if (n >= 0) return n == 0;
    if (errno != EINTR) return fail(OsError::last());
  }
}

// Reads the rest of `fd` into `out` (any byte vector whose resize leaves new bytes
// uninitialised), reserving from the file's size plus `spare`, and never holding more than
// `budget` allows: every block is taken from the budget before it is allocated, counted whole
// (a wiping allocator touches the whole block when it releases it), and while a growing buffer
// is moved to a larger block both blocks count. Memory that cannot be had is a failure of the
// read like any other: the allocation's exception is caught here, the one place that sizes a
// buffer from a file, so no reader of a whole file ends the process. What a failed read took
// goes back to the budget.
template <class Bytes>
Result<void, OsError> read_all(int fd, Bytes& out, std::size_t spare, MemoryBudget& budget) {
  std::uint64_t taken = 0;  // the block `out` holds
  auto read = [&]() -> Result<void, OsError> {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // One byte more than the size, so that reaching the end needs no second buffer.
      const std::uint64_t room = size + std::max<std::size_t>(spare, 1);
      if (room > out.max_size() || !budget.take(room)) return fail(cannot_hold(size, false));
      taken = room;
      try {
        out.reserve(static_cast<std::size_t>(room));
      } catch (const std::bad_alloc&) {
        return fail(cannot_hold(size, false));
      }
    }
    std::size_t used = 0;
    for (;;) {
      if (out.size() == used && out.capacity() > used) {
        // Fill the reserved room first.
        out.resize(out.capacity());
      } else if (out.size() == used) {
        // Full: grow geometrically, as far as the budget allows while the old block is held.
        const std::uint64_t want =
            std::min<std::uint64_t>(std::max<std::size_t>(used, 16384), out.max_size() - used);
        const std::uint64_t block = budget.take_up_to(used + 1, used + want);
        if (block == 0) {
          NORVO_ASSIGN_OR_RETURN(const bool ended, at_end(fd));
          if (ended) break;
          return fail(cannot_hold(used, true));
        }
        try {
          out.reserve(static_cast<std::size_t>(block));
        } catch (const std::bad_alloc&) {
          budget.give_back(block);
          return fail(cannot_hold(used, true));
        }
        budget.give_back(taken);  // the old block is released
        taken = block;
        out.resize(out.capacity());
      }
      std::size_t want = out.size() - used < kMaxIo ? out.size() - used : kMaxIo;
      ssize_t n = ::read(fd, out.data() + used, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(OsError::last());
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return {};
  };
  auto done = read();
  if (!done) budget.give_back(taken);
  return done;
}

}  // namespace

Result<FileBytes, OsError> read_file(const std::filesystem::path& path) {
  NORVO_ASSIGN_OR_RETURN(FileHandle file, FileHandle::open_read(path));
  return read_whole(file);
}

Result<FileBytes, OsError> read_whole(const FileHandle& file) {
  MemoryBudget budget(memory_cap_now());
  FileBytes out;
  NORVO_TRY(read_all(file.fd(), out, 1, budget));
  return out;
}

Result<SecretBytes, OsError> read_file_secret(const std::filesystem::path& path, std::size_t spare,
                                              MemoryBudget& budget) {
  NORVO_ASSIGN_OR_RETURN(FileHandle file, FileHandle::open_read(path));
  SecretBytes out;
  NORVO_TRY(read_all(file.fd(), out.storage(), spare, budget));
  return out;
}

Result<void, OsError> write_file(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes, unsigned mode) {
  NORVO_ASSIGN_OR_RETURN(FileHandle file, FileHandle::create(path, mode));
  return write_all(file.fd(), bytes);
}

std::size_t file_name_limit(const std::filesystem::path& dir) {
  if (!check_path(dir)) return kFallbackFileNameLimit;
  const long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kFallbackFileNameLimit;
}

Result<void, OsError> refuse_directory_form(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (path.empty() || !check_path(path) || (!name.empty() && name != "." && name != "..")) {
    return {};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno == ENOENT) return fail(OsError::from_errno(EISDIR));
  return {};
}

Result<bool, OsError> path_is_directory(const std::filesystem::path& path) {
  NORVO_TRY(check_path(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(OsError::last());
  return S_ISDIR(st.st_mode);
}

Result<void, OsError> rename_replacing(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  NORVO_TRY(check_path(from));
  NORVO_TRY(check_path(to));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(OsError::last());
  return {};
}

Result<void, OsError> remove_file(const std::filesystem::path& path) {
  NORVO_TRY(check_path(path));
  if (::unlink(path.c_str()) != 0) return fail(OsError::last());
  return {};
}

BufferedFileWriter::BufferedFileWriter(int fd, std::size_t capacity)
    : fd_(fd),
      buffer_(new std::uint8_t[capacity == 0 ? 1 : capacity]),
      capacity_(capacity == 0 ? 1 : capacity) {}

void BufferedFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= capacity_ - used_) {
    std::copy(bytes.begin(), bytes.end(), buffer_.get() + used_);
    used_ += bytes.size();
    return;
  }
  drain();
  if (bytes.size() < capacity_) {
    std::copy(bytes.begin(), bytes.end(), buffer_.get());
    used_ = bytes.size();
  } else {
    write_through(bytes);
  }
}

BufferedFileWriter::~BufferedFileWriter() {
  touched_ = std::max(touched_, used_);
  secure_wipe(buffer_.get(), touched_);
}

void BufferedFileWriter::write_through(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && status_) {
    // Bounded, a piece never goes past the next stride: a large block written at once would
    // otherwise be in the page cache whole before any of it is waited for.
    std::size_t piece = bytes.size();
    if (bounded_) {
      piece = static_cast<std::size_t>(
          std::min<std::uint64_t>(piece, writeback_stride_ - (written_ - writeback_started_)));
    }
    status_ = write_all(fd_, bytes.first(piece));
    if (!status_) return;
    written_ += piece;
    bytes = bytes.subspan(piece);
    maybe_start_writeback();
  }
}

void BufferedFileWriter::drain() {
  touched_ = std::max(touched_, used_);
  write_through(std::span(buffer_.get(), used_));
  used_ = 0;
}

void BufferedFileWriter::start_writeback_every(std::size_t stride) noexcept {
#if defined(SYNC_FILE_RANGE_WRITE)
  struct stat st {};
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (stride == 0 || at < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  start_offset_ = static_cast<std::uint64_t>(at) - written_;
  writeback_started_ = written_;
  written_back_ = written_;
  writeback_stride_ = stride;
#else
  (void)stride;
#endif
}

void BufferedFileWriter::bound_unflushed(std::size_t limit) noexcept {
  // Pieces smaller than the buffer would only make more calls.
  start_writeback_every(std::max(limit / 2, capacity_));
  bounded_ = writeback_stride_ != 0;
}

void BufferedFileWriter::maybe_start_writeback() noexcept {
#if defined(SYNC_FILE_RANGE_WRITE)
  if (writeback_stride_ == 0 || written_ - writeback_started_ < writeback_stride_) return;
  // Only a request: a failure here would be met again, and reported, by the full flush.
  (void)::sync_file_range(fd_, static_cast<off_t>(start_offset_ + writeback_started_),
                          static_cast<off_t>(written_ - writeback_started_), SYNC_FILE_RANGE_WRITE);
  const std::uint64_t before = writeback_started_;
  writeback_started_ = written_;
  if (bounded_) wait_for_writeback(before);
#endif
}

void BufferedFileWriter::wait_for_writeback(std::uint64_t end) noexcept {
#if defined(SYNC_FILE_RANGE_WRITE)
  // A length of 0 would mean the whole rest of the file.
  if (end <= written_back_) return;
  // As the writeback itself: a failure to reach the disk is not this writer's to report.
  (void)::sync_file_range(
      fd_, static_cast<off_t>(start_offset_ + written_back_),
      static_cast<off_t>(end - written_back_),
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  written_back_ = end;
#else
  (void)end;
#endif
}

void BufferedFileWriter::write_pieces(std::size_t count, std::size_t piece_capacity,
                                      const PieceProducer& produce, std::size_t threads) {
  drain();
  if (!status_ || count == 0) return;
  piece_capacity = std::max<std::size_t>(piece_capacity, 1);
  threads = std::clamp<std::size_t>(threads, 1, std::min(count, kMaxParallelThreads));
  // A buffer for each thread that memory can be found for; the threads that have one do the
  // work. Memory for not even one is memory running out.
  std::array<std::unique_ptr<std::uint8_t[]>, kMaxParallelThreads> rooms;
  std::array<std::size_t, kMaxParallelThreads> touched{};
  std::size_t workers = 0;
  while (workers < threads) {
    rooms[workers].reset(new (std::nothrow) std::uint8_t[piece_capacity]);
    if (rooms[workers] == nullptr) break;
    ++workers;
  }
  if (workers == 0) {
    rooms[0].reset(new std::uint8_t[piece_capacity]);
    workers = 1;
  }
  // However the writing ends, what passed through the buffers is wiped.
  const ScopeGuard wipe([&]() noexcept {
    for (std::size_t w = 0; w < workers; ++w) secure_wipe(rooms[w].get(), touched[w]);
  });
  // Pieces are made at once but written strictly one after another, in index order: the
  // system writes one file's data on one thread at a time anyway, and writers queueing for it
  // would only take turns more expensively. A failed write ends its piece's turn as failed, so
  // that no piece after it is written.
  norvo::commit_in_order(count, workers, [&](norvo::CommitTurn& turn) {
    std::uint8_t* room = rooms[turn.worker()].get();
    const std::size_t n =
        std::min(produce(turn.index(), std::span(room, piece_capacity)), piece_capacity);
    touched[turn.worker()] = std::max(touched[turn.worker()], n);
    if (!turn.wait()) return false;
    write_through(std::span(room, n));
    return static_cast<bool>(status_);
  });
}

Result<void, OsError> BufferedFileWriter::finish() {
  drain();
  // Nothing of a bounded writer is left waiting: the next file written would add to it.
  if (bounded_ && status_) wait_for_writeback(written_);
  return status_;
}

}  // namespace norvo::os
