#include "norvobackup/storage/local_filesystem.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "norvo/base/byte_view.hpp"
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
template <class T>
Result<T, StorageError> check_object(norvo::Result<T, norvo::json::Error> object,
                                     const norvocore::ObjectId& id) {
  if (!object) return fail(StorageError::undecodable(id));
  if (object->object_reference.object_id != id) return fail(StorageError::identity_mismatch(id));
  return std::move(*object);
}

// Bytes of a byte array hashed as they are decoded; only one window of them is held at a time.
// It serves the byte-array readers, which report with a truncate how much of each extension
// they filled before they ask for the next one (and at the end).
class HashingByteArrayOut final : public norvo::json::ByteArrayOut {
 public:
  explicit HashingByteArrayOut(norvocore::ContentHasher& hasher) : hasher_(hasher) {}
  std::uint8_t* extend(std::size_t n) override {
    if (window_.size() < n) window_.resize(n);
    extended_ = n;
    return window_.data();
  }
  void truncate(std::size_t size) override {
    if (size > hashed_) {
      const std::size_t filled = std::min(size - hashed_, extended_);
      hasher_.update(std::span(window_.data(), filled));
      hashed_ += filled;
    }
    extended_ = 0;
  }
  std::size_t size() const override { return hashed_ + extended_; }

 private:
  norvocore::ContentHasher& hasher_;
  std::vector<std::uint8_t> window_;
  std::size_t hashed_ = 0;
  std::size_t extended_ = 0;
};

// The payload ciphertext read as its digest under A.
template <norvocore::HashAlgorithm A>
struct CiphertextDigest {
  PayloadDigest digest;
};

}  // namespace
}  // namespace internal
}  // namespace norvobackup

namespace norvo::json {

// Read exactly as a byte array (the same texts accepted, the same errors), hashed as it goes.
template <norvocore::HashAlgorithm A>
struct Codec<norvobackup::internal::CiphertextDigest<A>> {
  static Result<norvobackup::internal::CiphertextDigest<A>, Error> read(Reader& r) {
    norvocore::ContentHasher hasher(A);
    norvobackup::internal::HashingByteArrayOut out(hasher);
    NORVO_TRY(read_byte_array(r, out));
    return norvobackup::internal::CiphertextDigest<A>{
        norvobackup::PayloadDigest{out.size(), hasher.finish()}};
  }
};

}  // namespace norvo::json

namespace norvobackup {
namespace internal {
namespace {

// An encrypted envelope whose ciphertext is read as its digest; every other member, and the
// rules for all of them, are those of EncryptedEnvelope, so that the same texts are accepted.
template <norvocore::HashAlgorithm A>
struct EnvelopeDigestForm {
  std::uint16_t format_version = 0;
  norvocore::EnvelopeId envelope_id;
  norvocore::AeadAlgorithm algorithm = norvocore::AeadAlgorithm::XChaCha20Poly1305;
  norvocore::KeyId key_id;
  norvocore::Timestamp created_at;
  std::optional<norvocore::Timestamp> expires_at;
  std::vector<std::string> associated_data;
  std::vector<std::uint8_t> nonce;
  CiphertextDigest<A> ciphertext;

  static constexpr std::string_view json_name = norvocore::EncryptedEnvelope::json_name;
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("format_version", &EnvelopeDigestForm::format_version),
        norvo::json::field("envelope_id", &EnvelopeDigestForm::envelope_id),
        norvo::json::field("algorithm", &EnvelopeDigestForm::algorithm),
        norvo::json::field("key_id", &EnvelopeDigestForm::key_id),
        norvo::json::field("created_at", &EnvelopeDigestForm::created_at),
        norvo::json::optional_field("expires_at", &EnvelopeDigestForm::expires_at),
        norvo::json::optional_field("associated_data", &EnvelopeDigestForm::associated_data),
        norvo::json::field("nonce", &EnvelopeDigestForm::nonce),
        norvo::json::field("ciphertext", &EnvelopeDigestForm::ciphertext),
    };
  }
};
static_assert(std::tuple_size_v<decltype(norvocore::EncryptedEnvelope::json_fields())> == 9,
              "EnvelopeDigestForm mirrors every member of EncryptedEnvelope");

// A stored object whose payload ciphertext is read as its digest.
template <norvocore::HashAlgorithm A>
struct StoredObjectDigestForm {
  norvocore::ObjectReference object_reference;
  EnvelopeDigestForm<A> payload;
  norvocore::EncryptedEnvelope wrapped_content_key;

  static constexpr std::string_view json_name = StoredObject::json_name;
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("object_reference", &StoredObjectDigestForm::object_reference),
        norvo::json::field("payload", &StoredObjectDigestForm::payload),
        norvo::json::field("wrapped_content_key", &StoredObjectDigestForm::wrapped_content_key),
    };
  }
};
static_assert(std::tuple_size_v<decltype(StoredObject::json_fields())> == 3,
              "StoredObjectDigestForm mirrors every member of StoredObject");

}  // namespace

Result<StoredObject, StorageError> decode_object_file(std::span<const std::uint8_t> bytes,
                                                      const norvocore::ObjectId& id) {
  return check_object(norvo::json::from_str<StoredObject>(norvo::text_view(bytes)), id);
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

namespace {

template <norvocore::HashAlgorithm A>
Result<PayloadDigest, StorageError> read_digest_as(int fd, const std::filesystem::path& path,
                                                   const norvocore::ObjectId& id,
                                                   std::size_t window) {
  norvo::json::Reader reader(fd, window);
  auto form = norvo::json::read_document<StoredObjectDigestForm<A>>(reader);
  // As in read_object_file: a failed read is reported before the corruption it follows.
  int code = reader.read_error();
  if (code == 0 && !form) code = read_to_end(fd, window);
  if (code != 0) return fail(StorageError::io("read object", path, OsError::from_errno(code)));
  NORVO_ASSIGN_OR_RETURN(auto checked, check_object(std::move(form), id));
  return checked.payload.ciphertext.digest;
}

}  // namespace

Result<PayloadDigest, StorageError> read_object_digest(int fd, const std::filesystem::path& path,
                                                       const norvocore::ObjectId& id,
                                                       norvocore::HashAlgorithm algorithm,
                                                       std::size_t window) {
  switch (algorithm) {
    case norvocore::HashAlgorithm::Blake3:
      return read_digest_as<norvocore::HashAlgorithm::Blake3>(fd, path, id, window);
    case norvocore::HashAlgorithm::Sha256:
      return read_digest_as<norvocore::HashAlgorithm::Sha256>(fd, path, id, window);
  }
  return read_digest_as<norvocore::HashAlgorithm::Blake3>(fd, path, id, window);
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

namespace {

// Opens the object file of `id` at `path` for reading. Anything but a regular file under the
// object's name (a FIFO would block the read forever) is refused before reading.
Result<norvo::os::FileHandle, StorageError> open_object_file(const norvocore::ObjectId& id,
                                                             const std::filesystem::path& path) {
  auto file = norvo::os::FileHandle::open_regular_read(path);
  if (!file) {
    if (file.error().is_not_found()) return fail(StorageError::not_found(id));
    return fail(StorageError::io("read object", path, std::move(file).error()));
  }
  return std::move(*file);
}

}  // namespace

Result<StoredObject, StorageError> LocalFilesystemAdapter::get(
    const norvocore::ObjectId& id) const {
  const std::filesystem::path path = object_path(id);
  NORVO_ASSIGN_OR_RETURN(norvo::os::FileHandle file, open_object_file(id, path));
  // The text (3.6 bytes per ciphertext byte) is pulled through a window of the reader's
  // default size, so only the decoded object is ever held whole.
  return internal::read_object_file(file.fd(), path, id, norvo::json::kStreamWindow);
}

Result<PayloadDigest, StorageError> LocalFilesystemAdapter::get_payload_digest(
    const norvocore::ObjectId& id, norvocore::HashAlgorithm algorithm) const {
  const std::filesystem::path path = object_path(id);
  NORVO_ASSIGN_OR_RETURN(norvo::os::FileHandle file, open_object_file(id, path));
  return internal::read_object_digest(file.fd(), path, id, algorithm, norvo::json::kStreamWindow);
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
