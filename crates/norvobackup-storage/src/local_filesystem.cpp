#include "norvobackup/storage/local_filesystem.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "norvo/json/json.hpp"
#include "norvo/os/file.hpp"
#include "norvocore/contracts/random.hpp"

namespace norvobackup {
namespace {

using norvo::fail;
using norvo::Result;
using norvo::os::OsError;

constexpr std::size_t kProbeBytes = 32;

// Removes a file this operation created when the operation fails after creating it, so that a
// failed put or probe (a full file system, say) does not keep the space of its partial file.
// The removal's own outcome is ignored: the operation's first failure is the one reported.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(const std::filesystem::path& path) : path_(path) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (!kept_) (void)norvo::os::remove_file(path_);
  }
  void keep() noexcept { kept_ = true; }

 private:
  const std::filesystem::path& path_;
  bool kept_ = false;
};

// Feeds the JSON writer's output straight into the temporary file, so that a large object
// never exists whole as text in memory. The JSON writer itself cannot fail; write failures are
// kept by the file writer and reported once the object has been written.
class FileSink final : public norvo::json::Sink {
 public:
  explicit FileSink(norvo::os::BufferedFileWriter& out) : out_(out) {}
  void write(std::string_view chunk) override { out_.write(chunk); }

 private:
  norvo::os::BufferedFileWriter& out_;
};

}  // namespace

namespace internal {
namespace {

// Any reading error of the JSON layer is Undecodable, without its detail.
Result<StoredObject, StorageError> check_object(
    norvo::Result<StoredObject, norvo::json::Error> object, const norvocore::ObjectId& id) {
  if (!object) return fail(StorageError::undecodable(id));
  if (object->object_reference.object_id != id) return fail(StorageError::identity_mismatch(id));
  return std::move(*object);
}

}  // namespace

Result<StoredObject, StorageError> decode_object_file(std::span<const std::uint8_t> bytes,
                                                      const norvocore::ObjectId& id) {
  return check_object(norvo::json::from_str<StoredObject>(std::string_view(
                          reinterpret_cast<const char*>(bytes.data()), bytes.size())),
                      id);
}

// Reads what is left of `fd` to its end through a buffer of at most `window` bytes, dropping
// it; the error number of a failed read, or 0.
int read_to_end(int fd, std::size_t window) {
  std::vector<char> buffer(std::max<std::size_t>(1, window));
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

Result<StoredObject, StorageError> read_object_file(int fd, const std::filesystem::path& path,
                                                    const norvocore::ObjectId& id,
                                                    std::size_t window) {
  norvo::json::Reader reader(fd, window);
  auto object = norvo::json::read_document<StoredObject>(reader);
  // A failed read ends the reader's input early: that is the read's fault, not the file's. When
  // decoding stops early, the rest of the file is still read, so that a failing read is
  // reported before the corruption it follows.
  int code = reader.read_error();
  if (code == 0 && !object) code = read_to_end(fd, window);
  if (code != 0) return fail(StorageError::io("read object", path, OsError::from_errno(code)));
  return check_object(std::move(object), id);
}

}  // namespace internal

Result<LocalFilesystemAdapter, StorageError> LocalFilesystemAdapter::create(
    std::filesystem::path root) {
  if (auto made = norvo::os::create_dir_all(root, norvo::os::kPrivateDirMode); !made) {
    return fail(StorageError::io("create target directory", root, std::move(made).error()));
  }
  auto is_dir = norvo::os::path_is_directory(root);
  if (!is_dir) {
    return fail(StorageError::io("inspect target directory", root, std::move(is_dir).error()));
  }
  if (!*is_dir) {
    return fail(StorageError::io("open target directory", root,
                                 OsError::custom("path exists and is not a directory")));
  }
  return LocalFilesystemAdapter(std::move(root));
}

std::filesystem::path LocalFilesystemAdapter::object_path(const norvocore::ObjectId& id) const {
  return root_ / (id.to_string() + std::string(kObjectSuffix));
}

Result<void, StorageError> LocalFilesystemAdapter::put(const StoredObject& object) const {
  const norvocore::ObjectId& id = object.object_reference.object_id;
  const std::filesystem::path final_path = object_path(id);
  const std::filesystem::path temp_path =
      root_ / (".tmp-" + norvocore::Uuid::new_v4().to_string() + "-" + id.to_string());

  auto file = norvo::os::FileHandle::create(temp_path, norvo::os::kPrivateFileMode);
  if (!file) return fail(StorageError::io("create temp file", temp_path, std::move(file).error()));
  RemoveUnlessKept temp(temp_path);
  {
    norvo::os::BufferedFileWriter out(file->fd());
    FileSink sink(out);
    norvo::json::write_compact(sink, object);
    if (auto written = out.finish(); !written) {
      return fail(StorageError::io("write object bytes", temp_path, std::move(written).error()));
    }
  }
  if (auto flushed = norvo::os::full_flush(file->fd()); !flushed) {
    return fail(StorageError::io("fsync object file", temp_path, std::move(flushed).error()));
  }
  file->close();
  if (auto renamed = norvo::os::rename_replacing(temp_path, final_path); !renamed) {
    return fail(
        StorageError::io("atomically install object", final_path, std::move(renamed).error()));
  }
  temp.keep();  // it is the object file now
  auto dir = norvo::os::FileHandle::open_read(root_);
  if (!dir) {
    return fail(StorageError::io("open target directory for fsync", root_, std::move(dir).error()));
  }
  if (auto flushed = norvo::os::full_flush(dir->fd()); !flushed) {
    return fail(StorageError::io("fsync target directory", root_, std::move(flushed).error()));
  }
  return {};
}

Result<StoredObject, StorageError> LocalFilesystemAdapter::get(
    const norvocore::ObjectId& id) const {
  const std::filesystem::path path = object_path(id);
  // Anything but a regular file under the object's name (a FIFO would block the read forever)
  // is refused before reading.
  auto file = norvo::os::FileHandle::open_regular_read(path);
  if (!file) {
    if (file.error().is_not_found()) return fail(StorageError::not_found(id));
    return fail(StorageError::io("read object", path, std::move(file).error()));
  }
  // The text (3.6 bytes per ciphertext byte) is pulled through a window of the reader's
  // default size, so only the decoded object is ever held whole.
  return internal::read_object_file(file->fd(), path, id, norvo::json::kStreamWindow);
}

Result<void, StorageError> LocalFilesystemAdapter::test_target() const {
  std::array<std::uint8_t, kProbeBytes> payload{};
  norvocore::fill_random_or_exit(payload, norvocore::kKeyRandomFailure);
  const std::filesystem::path probe_path =
      root_ / (".probe-" + norvocore::Uuid::new_v4().to_string());

  {
    RemoveUnlessKept probe(probe_path);
    if (auto written = norvo::os::write_file(probe_path, payload, norvo::os::kPrivateFileMode);
        !written) {
      return fail(StorageError::io("write probe file", probe_path, std::move(written).error()));
    }
    probe.keep();
  }
  auto back = norvo::os::read_file(probe_path);
  if (!back) {
    (void)norvo::os::remove_file(probe_path);
    return fail(StorageError::io("read probe file", probe_path, std::move(back).error()));
  }
  if (auto removed = norvo::os::remove_file(probe_path); !removed) {
    return fail(StorageError::io("remove probe file", probe_path, std::move(removed).error()));
  }
  if (back->size() != payload.size() ||
      !std::equal(payload.begin(), payload.end(), back->begin())) {
    return fail(StorageError::probe_mismatch());
  }
  return {};
}

}  // namespace norvobackup
