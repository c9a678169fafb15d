// Files through the POSIX calls, with every failure returned as an OsError: whole-file reads and
// writes, and the buffered writer. Every call that the system may interrupt with a signal is
// retried. Descriptors and their flush are in file_handle.hpp, directories in directory.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvo/base/allocator.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/os/directory.hpp"
#include "norvo/os/file_handle.hpp"
#include "norvo/os/memory_limit.hpp"
#include "norvo/os/system_error.hpp"

namespace norvo::os {

namespace internal {

// Leaves new elements uninitialised instead of zeroing them: a buffer that is about to be filled
// by read(2) need not be cleared first (for a large file that clearing costs as much as the read).
template <class T>
struct UninitAllocator : std::allocator<T>, norvo::internal::DefaultInitConstruct {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() noexcept = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT
  using norvo::internal::DefaultInitConstruct::construct;
};

}  // namespace internal

// The bytes of a whole file.
using FileBytes = std::vector<std::uint8_t, internal::UninitAllocator<std::uint8_t>>;

// Reads a whole file, holding no more than this process may (memory_cap_now): a larger
// file is refused before it is read, with "cannot hold {size} bytes in memory", and a stream
// that goes on past what can be held with "cannot hold more than {bytes read} bytes in memory".
// A stream grows its buffer by doubling, and both blocks count while it moves, so it may stop
// at half the cap.
Result<FileBytes, OsError> read_file(const std::filesystem::path& path);

// Reads the rest of the open file `file` whole, as read_file reads the file at a path.
Result<FileBytes, OsError> read_whole(const FileHandle& file);

// Reads a whole file into wiping memory (file contents to be sealed), sized from the file and
// not cleared first, with room for `spare` more bytes after the content (an authentication tag
// appended in place then needs no second buffer). The memory is taken from `budget`, which the
// reads of one command share, and refused as read_file refuses it.
Result<SecretBytes, OsError> read_file_secret(const std::filesystem::path& path, std::size_t spare,
                                              MemoryBudget& budget);

// Writes `bytes` as the whole content of `path`, creating or truncating it (a new file gets
// `mode` before the umask). No flush to stable storage.
Result<void, OsError> write_file(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes,
                                 unsigned mode = kDefaultFileMode);

// The longest file name, in bytes, that the file system holding the directory `dir` accepts for
// an entry of it (pathconf's name limit); kFallbackFileNameLimit when the system cannot tell.
std::size_t file_name_limit(const std::filesystem::path& dir);

// Fails with the system's is-a-directory error (EISDIR) when `path` can name nothing but a
// directory (its last component is empty, as after a trailing separator, or "." or "..") and
// writing a file there could only meet that error: a directory is there, or nothing at all.
// Any other path passes (one holding a NUL too), and the steps that follow report their own
// errors. A writer asks before it creates the directories on the way, so that such a path leaves
// nothing behind.
Result<void, OsError> refuse_directory_form(const std::filesystem::path& path);

// Whether `path` names a directory, following symbolic links; fails when it cannot be examined.
Result<bool, OsError> path_is_directory(const std::filesystem::path& path);

// Renames `from` over `to`, replacing an existing file atomically.
Result<void, OsError> rename_replacing(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Removes a file.
Result<void, OsError> remove_file(const std::filesystem::path& path);

// Writes many small pieces to a file through a buffer. The first failure is kept, later writes
// are dropped, and finish() reports it; so a producer that cannot itself fail (a JSON writer)
// can stream into a file without holding the whole text in memory.
class BufferedFileWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  explicit BufferedFileWriter(int fd, std::size_t capacity = kDefaultCapacity);
  // Wipes the part of the buffer that was used: what passed through may have been secret.
  ~BufferedFileWriter();
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view text) { write(norvo::byte_view(text)); }
  void put(char c) {
    if (used_ < capacity_) {
      buffer_[used_++] = static_cast<std::uint8_t>(c);
    } else {
      write(std::string_view(&c, 1));
    }
  }

  // Makes one piece of write_pieces: writes piece `index` into `room` and returns how many
  // bytes it wrote (at most room.size()).
  using PieceProducer = std::function<std::size_t(std::size_t index, std::span<std::uint8_t> room)>;

  // Writes `count` pieces after everything written so far, in index order, each made by
  // `produce` into a buffer of `piece_capacity` bytes. The pieces are made on up to `threads`
  // threads (the caller's among them), each into a buffer of its own, and each is written as
  // soon as it is made and the pieces before it are written, so the making of the next pieces
  // overlaps the writing. The file ends up exactly as if the pieces had been made and written
  // one after another, and a failed write is kept as write() keeps one: the first in piece
  // order, no piece being written after it. An exception from `produce` (memory running out)
  // likewise ends the writing at its piece, and is thrown again here once every thread has
  // finished. Memory: one buffer for each thread (fewer threads when memory is short), wiped
  // after use (what passed through may have been secret).
  void write_pieces(std::size_t count, std::size_t piece_capacity, const PieceProducer& produce,
                    std::size_t threads);

  // From here on, starts the kernel's writeback of what this writer has written to a regular
  // file whenever another `stride` bytes have gone to it, where the platform can
  // (sync_file_range); elsewhere nothing happens. It waits
  // for no data to reach the disk and reports nothing: the full flush that follows does both.
  // It only lets that flush find most of the data already on its way.
  void start_writeback_every(std::size_t stride) noexcept;

  // From here on, keeps what this writer has written to a regular file and the disk does not hold
  // yet (the file's pages that are dirty or under writeback) below about `limit` bytes, where the
  // platform can (sync_file_range); elsewhere nothing happens. The bytes go to the file in pieces
  // of half that, each handed to the kernel's writeback once written and waited for once the next
  // is on its way, and finish() waits for the rest. For a writer whose page cache counts against a
  // memory limit: the system cannot give such pages back until the disk has them. Not a flush:
  // the file's metadata and the disk's own cache are left alone, and nothing is reported.
  void bound_unflushed(std::size_t limit) noexcept;

  // Writes out whatever is buffered (and waits for its writeback, with bound_unflushed) and
  // returns the first failure met, if any.
  Result<void, OsError> finish();

 private:
  void drain();
  // Writes `bytes` straight to the file, keeping the first failure.
  void write_through(std::span<const std::uint8_t> bytes);
  // Starts the writeback of what was written since the last start, once it reaches the stride;
  // with bound_unflushed, then waits for the piece before it.
  void maybe_start_writeback() noexcept;
  // With bound_unflushed: waits until the disk holds every byte written before `end` (counted
  // from this writer's first byte).
  void wait_for_writeback(std::uint64_t end) noexcept;

  int fd_;
  // Left uninitialised: only the part a small object touches is ever faulted in.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::size_t touched_ = 0;  // the most of the buffer ever used
  Result<void, OsError> status_;
  // Writeback: the file offset where this writer's first byte went (known once writeback is
  // asked for), the bytes written to the file so far, how many of them have been handed to the
  // writeback, and with bound_unflushed how many of them the disk holds. A stride of 0: no
  // writeback.
  std::uint64_t start_offset_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_started_ = 0;
  std::uint64_t written_back_ = 0;
  std::size_t writeback_stride_ = 0;
  bool bounded_ = false;
};

}  // namespace norvo::os
