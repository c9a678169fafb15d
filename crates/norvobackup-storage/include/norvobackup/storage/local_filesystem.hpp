// LocalFilesystemAdapter: a backup target that keeps every object as one file in one flat
// directory. Objects are installed atomically and durably (temporary file, full flush, rename,
// flush of the directory), read back with an identity check, and the directory can be probed.
// Files are made 0600 and directories 0700 (before the umask): only the owner may read or
// replace the objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "norvo/base/result.hpp"
#include "norvobackup/contracts/object.hpp"
#include "norvobackup/storage/storage_error.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/crypto/hash.hpp"

namespace norvobackup {

class LocalFilesystemAdapter {
 public:
  // The suffix of an object file, after the object id text.
  static constexpr std::string_view kObjectSuffix = ".norvoobj";

  // Opens the target directory `root`, creating it and its parents when missing.
  static norvo::Result<LocalFilesystemAdapter, StorageError> create(std::filesystem::path root);

  const std::filesystem::path& root() const noexcept { return root_; }

  // Where the object file of `id` lives: the id text and ".norvoobj" inside root.
  std::filesystem::path object_path(const norvocore::ObjectId& id) const;

  // Stores `object` under the object id of its reference, replacing an earlier file of that
  // id. The file appears only complete: it is written to a temporary file in the same directory,
  // flushed to stable storage, renamed over the object file, and the directory is flushed. A put
  // that fails after creating the temporary file removes it again.
  norvo::Result<void, StorageError> put(const StoredObject& object) const;

  // Reads the object stored under `id`. A missing file is NotFound; a file that is not exactly
  // one stored object (white space around it aside) is Undecodable; one of another id is
  // IdentityMismatch. Every error names `id`. Anything under the object's name that is not a
  // regular file (a FIFO, a device) is refused before a byte is read.
  norvo::Result<StoredObject, StorageError> get(const norvocore::ObjectId& id) const;

  // Reads the object stored under `id` as get does, accepting and refusing exactly the same
  // files with the same errors, but keeps only the length and the `algorithm` hash of its
  // payload ciphertext, computed while the file is read: the ciphertext is never held whole.
  norvo::Result<PayloadDigest, StorageError> get_payload_digest(
      const norvocore::ObjectId& id, norvocore::HashAlgorithm algorithm) const;

  // Writes 32 random bytes to a fresh probe file, reads them back and removes the file; a probe
  // file that could not be written is removed too.
  norvo::Result<void, StorageError> test_target() const;

 private:
  explicit LocalFilesystemAdapter(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

namespace internal {

// Decodes the bytes of the object file read for `id`: exactly one stored object, white space
// around it aside (Undecodable otherwise), whose reference names `id` (IdentityMismatch
// otherwise).
norvo::Result<StoredObject, StorageError> decode_object_file(std::span<const std::uint8_t> bytes,
                                                             const norvocore::ObjectId& id);

// The same decoding of the object file open at `fd`, read from its current offset to its end
// through a window of `window` bytes (what get does): the same files are accepted, as the same
// object. A failed read is Io "read object" on `path`; when decoding fails, the rest of the file
// is still read (and dropped), so that a read failure anywhere in it is the error reported.
norvo::Result<StoredObject, StorageError> read_object_file(int fd,
                                                           const std::filesystem::path& path,
                                                           const norvocore::ObjectId& id,
                                                           std::size_t window);

// The same reading as read_object_file, keeping only the payload digest (what
// get_payload_digest does).
norvo::Result<PayloadDigest, StorageError> read_object_digest(int fd,
                                                              const std::filesystem::path& path,
                                                              const norvocore::ObjectId& id,
                                                              norvocore::HashAlgorithm algorithm,
                                                              std::size_t window);

}  // namespace internal

}  // namespace norvobackup
