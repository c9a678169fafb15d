// LocalFilesystemAdapter: a backup target that keeps every object as one file in one flat
// directory. Objects are installed atomically and durably (temporary file, full flush, rename,
// flush of the directory), read back with an identity check, and the directory can be probed.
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
  // flushed to stable storage, renamed over the object file, and the directory is flushed.
  norvo::Result<void, StorageError> put(const StoredObject& object) const;

  // Reads the object stored under `id`. A missing file is NotFound; a file that is not exactly
  // one stored object (white space around it aside) is Undecodable; one of another id is
  // IdentityMismatch. Every error names `id`.
  norvo::Result<StoredObject, StorageError> get(const norvocore::ObjectId& id) const;

  // Writes 32 random bytes to a fresh probe file, reads them back and removes the file.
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
// object. A failed read is Io "read object" on `path`.
norvo::Result<StoredObject, StorageError> read_object_file(int fd,
                                                           const std::filesystem::path& path,
                                                           const norvocore::ObjectId& id,
                                                           std::size_t window);

}  // namespace internal

}  // namespace norvobackup
