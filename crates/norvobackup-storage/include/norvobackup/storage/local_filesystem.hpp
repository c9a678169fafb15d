// LocalFilesystemAdapter: a backup target that keeps every object as one file in one flat
// directory. Objects are installed atomically and durably (temporary file, full flush, rename,
// flush of the directory), read back with an identity check (and, where a manifest signed the
// object's size, no further than that size allows), and the directory can be probed. A run's
// objects are put, and a manifest's objects read, as one batch on a few threads.
// Files are made 0600 and directories 0700 (before the umask): only the owner may read or
// replace the objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "norvo/base/parallel.hpp"
#include "norvo/base/result.hpp"
#include "norvo/os/system_error.hpp"
#include "norvobackup/contracts/object.hpp"
#include "norvobackup/storage/storage_error.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/crypto/hash.hpp"

namespace norvobackup {

// The finding of a bounded read that the object file holds more than any object file of the
// signed ciphertext size can: the stored object cannot match the manifest entries that signed
// that size.
struct ExceedsSignedSize {
  friend bool operator==(const ExceedsSignedSize&, const ExceedsSignedSize&) = default;
};

// What a read bounded by a signed ciphertext size found: the object (or its payload digest), or
// that the file exceeds what the size allows.
template <class T>
using Bounded = std::variant<T, ExceedsSignedSize>;

// One object of a batch read: its id, and the payload ciphertext size that a manifest signs for
// it (the largest, when several entries list it), which bounds the read as in get_within.
struct ObjectToRead {
  norvocore::ObjectId id;
  std::uint64_t signed_size = 0;
};

// One payload digest of a batch read: the object, the hash algorithm and the signed size, as
// get_payload_digest takes them.
struct DigestToRead {
  norvocore::ObjectId id;
  norvocore::HashAlgorithm algorithm = norvocore::HashAlgorithm::Blake3;
  std::uint64_t signed_size = 0;
};

// What a batch read found of each object asked for, in the order asked: nothing when the object
// file does not exist, else what the read of that one object found.
template <class T>
using BatchRead = std::vector<std::optional<Bounded<T>>>;

// The failure of a batch read: the first in the order asked other than a missing file, and the
// object whose read failed.
struct BatchReadError {
  norvocore::ObjectId id;
  StorageError error;
};

// The longest object file that a payload ciphertext of `signed_size` bytes allows: sixteen bytes
// of text for each ciphertext byte and 64 KiB for everything else (saturating). Every writer of
// object files stays well inside it: a ciphertext byte takes at most four bytes of compact text
// ("255,") and eleven pretty-printed, where each stands on a line of its own (six blanks of
// indent, three digits, a comma, a line feed; twelve with CR LF line ends), and the reference,
// the headers, the nonces and the wrapped content key take under 3 KiB even pretty-printed. A
// file can be longer only through content no writer makes (long runs of white space, members the
// reader skips, an inflated ciphertext); a bounded read refuses such a file instead of reading on.
std::uint64_t object_file_limit(std::uint64_t signed_size) noexcept;

class LocalFilesystemAdapter {
 public:
  // The suffix of an object file, after the object id text.
  static constexpr std::string_view kObjectSuffix = ".norvoobj";

  // Opens the target directory `root`, creating it and its parents when missing. A path that
  // holds a NUL character (which the system would cut short there) is refused before anything
  // is created. Every symbolic link on the way to it, and to its object files, is followed,
  // whoever it belongs to (norvo::os::Links::Any): the directory is what the target's record
  // says, and whoever could make such a link could as well have the record name where it leads.
  static norvo::Result<LocalFilesystemAdapter, StorageError> create(std::filesystem::path root);

  const std::filesystem::path& root() const noexcept { return root_; }

  // Where the object file of `id` lives: the id text and ".norvoobj" inside root.
  std::filesystem::path object_path(const norvocore::ObjectId& id) const;

  // Stores `object` under the object id of its reference, replacing an earlier file of that
  // id. The file appears only complete: it is written to a temporary file in the same directory
  // (".tmp-", a fresh UUID, "-" and the object id), flushed to stable storage, renamed over the
  // object file, and the directory is flushed. A put that fails before the rename removes its
  // temporary file again. A large payload ciphertext has its text made on up to `threads`
  // threads (the caller's among them); the file is byte for byte the same whatever the count.
  // In a memory control group, no more of the text waits for the disk at once than the group's
  // allowance for it (norvo::os::current_unflushed_share).
  norvo::Result<void, StorageError> put(const StoredObject& object, std::size_t threads = 1) const;

  // Stores every one of `objects` as put does, on a few threads (norvo::split_threads: their
  // flushes overlap, and the threads the objects leave make the text of each large one). Each
  // object's payload ciphertext is released once its file is installed, so that the batch never
  // holds a stored object's ciphertext. A failure leaves what putting the objects one after
  // another and stopping at the first failure would have: the objects before the first failed
  // one in order stay stored, those after it that were stored meanwhile are removed again, and
  // the error is that put's. Should a removal fail, the error says so after the put's own
  // message (StorageError::with_unremoved): the files it counts stay, objects no manifest lists.
  // Memory running out while putting (std::bad_alloc, thrown again on the calling thread once
  // every thread has finished) leaves whatever was stored by then, as stopping part-way does.
  norvo::Result<void, StorageError> put_all(std::span<StoredObject> objects) const;

  // Reads the object stored under `id`. A missing file is NotFound; a file that is not exactly
  // one stored object (white space around it aside) is Undecodable; one of another id is
  // IdentityMismatch. Every error names `id`. Anything under the object's name that is not a
  // regular file (a FIFO, a device) is refused before a byte is read. A failed read anywhere in
  // the file is reported before a decoding fault it follows.
  norvo::Result<StoredObject, StorageError> get(const norvocore::ObjectId& id) const;

  // Reads the object stored under `id` as get does, but never more of its file than
  // object_file_limit(signed_size) bytes (and one to learn whether the file goes on), and never
  // holding more than `signed_size` bytes of its payload ciphertext. When decoding those bytes
  // comes to their end with the document unfinished, or finished but followed by more of the
  // file, or when the object read has a payload ciphertext longer than `signed_size` bytes, the
  // result is ExceedsSignedSize: such a file holds no object whose payload ciphertext has
  // `signed_size` bytes or fewer. Everything found within those bytes (a failed read, a decoding
  // fault, another object's id) is reported as get reports it. So a corrupt or inflated object
  // file costs no more time, and no more memory, than its manifest entry allows: the memory of
  // the payload ciphertext is one block of at most `signed_size` bytes. A large payload
  // ciphertext has its text decoded on up to `threads` threads (the caller's among them); the
  // result, or the error, is the same whatever the count.
  norvo::Result<Bounded<StoredObject>, StorageError> get_within(const norvocore::ObjectId& id,
                                                                std::uint64_t signed_size,
                                                                std::size_t threads = 1) const;

  // Reads the object stored under `id` as get_within does, accepting and refusing exactly the
  // same files with the same errors, but keeps only the length and the `algorithm` hash of its
  // payload ciphertext, computed while the file is read: the ciphertext is never held whole.
  // Threads as for get_within.
  norvo::Result<Bounded<PayloadDigest>, StorageError> get_payload_digest(
      const norvocore::ObjectId& id, norvocore::HashAlgorithm algorithm, std::uint64_t signed_size,
      std::size_t threads = 1) const;

  // Reads the objects of `reads` as get_within does, each no further than its signed size
  // allows, on a few threads (norvo::split_threads: a large object file alone gets every thread
  // for its text). A missing object file is no failure: its place in the result is empty. The
  // first other failure in the order asked is the error, as reading the objects one after another
  // would have met it; no read is started after a failure.
  norvo::Result<BatchRead<StoredObject>, BatchReadError> get_all_within(
      std::span<const ObjectToRead> reads) const;

  // The same batch read of payload digests, each read as get_payload_digest does.
  norvo::Result<BatchRead<PayloadDigest>, BatchReadError> get_payload_digests(
      std::span<const DigestToRead> reads) const;

  // Writes 32 random bytes to a fresh probe file, reads them back and removes the file; a probe
  // file that could not be written is removed too.
  norvo::Result<void, StorageError> test_target() const;

 private:
  explicit LocalFilesystemAdapter(std::filesystem::path root) : root_(std::move(root)) {}
  // put, with no more than `unflushed_limit` bytes of the text waiting for the disk at once
  // (0: no bound).
  norvo::Result<void, StorageError> put_bounded(const StoredObject& object, std::size_t threads,
                                                std::size_t unflushed_limit) const;

  std::filesystem::path root_;
};

namespace internal {

// No bound on the length of an object file.
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Decodes the bytes of the object file read for `id`: exactly one stored object, white space
// around it aside (Undecodable otherwise), whose reference names `id` (IdentityMismatch
// otherwise).
norvo::Result<StoredObject, StorageError> decode_object_file(std::span<const std::uint8_t> bytes,
                                                             const norvocore::ObjectId& id);

// The same decoding of the object file open at `fd`, read from its current offset through a
// window of `window` bytes, and no further than `limit` bytes (what get and get_within do): a
// file no longer than `limit` is accepted or refused as decode_object_file does with its whole
// content; a longer one as well, unless its decoding needs more than `limit` bytes, which is
// ExceedsSignedSize. A failed read is Io "read object" on `path`; when decoding fails, the rest
// of the file (up to `limit`) is still read, so that a read failure in it is the error reported.
// The payload ciphertext's text is decoded on up to `threads` threads when it is long.
norvo::Result<Bounded<StoredObject>, StorageError> read_object_file(
    int fd, const std::filesystem::path& path, const norvocore::ObjectId& id, std::size_t window,
    std::uint64_t limit = kNoLimit, std::size_t threads = 1);

// The same reading as read_object_file, holding no more than `ciphertext_room` bytes of the
// payload ciphertext (what get_within does): an object whose payload ciphertext is longer is read
// to its end, checked as read_object_file checks it and then found ExceedsSignedSize.
norvo::Result<Bounded<StoredObject>, StorageError> read_object_within(
    int fd, const std::filesystem::path& path, const norvocore::ObjectId& id, std::size_t window,
    std::uint64_t limit, std::uint64_t ciphertext_room, std::size_t threads = 1);

// The same reading as read_object_file, keeping only the payload digest (what
// get_payload_digest does).
norvo::Result<Bounded<PayloadDigest>, StorageError> read_object_digest(
    int fd, const std::filesystem::path& path, const norvocore::ObjectId& id,
    norvocore::HashAlgorithm algorithm, std::size_t window, std::uint64_t limit = kNoLimit,
    std::size_t threads = 1);

// The road of put_all with its two steps given, so that either can be made to fail: `put(i,
// threads)` stores the i-th of `count` objects (its text made on `threads` threads), `remove(i)`
// removes the file of the i-th again; `split` shares the threads out (put_all passes
// norvo::split_threads(count)) and `root` is the directory named when a removal fails.
norvo::Result<void, StorageError> put_in_order(
    std::size_t count, norvo::ThreadSplit split,
    const std::function<norvo::Result<void, StorageError>(std::size_t, std::size_t)>& put,
    const std::function<norvo::Result<void, norvo::os::OsError>(std::size_t)>& remove,
    const std::filesystem::path& root);

}  // namespace internal

}  // namespace norvobackup
