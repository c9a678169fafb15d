#include "norvobackup/storage/local_filesystem.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvo/base/parallel.hpp"
#include "norvo/base/scope_guard.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/json/json.hpp"
#include "norvo/os/atomic_file.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/json_sink.hpp"
#include "norvo/os/memory_limit.hpp"
#include "norvocore/contracts/random.hpp"

namespace norvobackup {
namespace {

using norvo::fail;
using norvo::Result;
using norvo::os::OsError;

constexpr std::size_t kProbeBytes = 32;

// Text of an object file allowed for each byte of its payload ciphertext, and for everything
// else (object_file_limit).
constexpr std::uint64_t kTextPerCiphertextByte = 16;
constexpr std::uint64_t kTextBesideCiphertext = 64 * 1024;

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

// The most payload ciphertext bytes an object read may hold: the setting of its reader
// (read_object_within gives it), none when the reader has none.
struct CiphertextRoom {
  std::uint64_t bytes = kNoLimit;
};

// A byte array kept in `bytes` up to `most` bytes, and never in a larger buffer: the bytes past
// them are decoded into a window that is reused, and only counted. So the array is read whole,
// accepted or refused exactly as when it is kept whole, while the memory held stays within
// `most` (and the window, no larger than the reader's largest request).
class CappedByteArrayOut final : public norvo::json::ByteArrayOut {
 public:
  CappedByteArrayOut(norvo::WipedBytes& bytes, std::uint64_t most) : bytes_(bytes), most_(most) {}

  std::uint8_t* extend(std::size_t n) override {
    const std::uint64_t kept = bytes_.size();
    extended_ = n;
    if (past_ == 0 && n <= most_ - kept) {
      in_window_ = false;
      grow_to(kept + n);
      bytes_.resize(static_cast<std::size_t>(kept + n));
      return bytes_.data() + kept;
    }
    in_window_ = true;
    if (window_.size() < n) window_.resize(n);
    return window_.data();
  }
  void truncate(std::size_t size) override {
    const std::uint64_t before = bytes_.size() + past_;  // with the window's bytes not yet taken
    if (!in_window_) {
      bytes_.resize(std::min<std::size_t>(size, bytes_.size()));
    } else if (size >= before) {
      // Whatever of the window is still within `most` joins the kept bytes; the rest is counted.
      const std::size_t filled = std::min<std::size_t>(size - before, extended_);
      const std::uint64_t kept = bytes_.size();
      const std::size_t keep =
          past_ == 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(filled, most_ - kept)) : 0;
      if (keep > 0) {
        grow_to(kept + keep);
        bytes_.insert(bytes_.end(), window_.data(), window_.data() + keep);
      }
      past_ += filled - keep;
    } else if (size <= bytes_.size()) {
      bytes_.resize(size);
      past_ = 0;
    } else {
      past_ = size - bytes_.size();
    }
    extended_ = 0;
    in_window_ = false;
  }
  std::size_t size() const override {
    return bytes_.size() + static_cast<std::size_t>(past_) + (in_window_ ? extended_ : 0);
  }
  void reserve(std::size_t size) override { grow_to(std::min<std::uint64_t>(size, most_)); }

  // Whether the array held more than `most` bytes.
  bool longer() const noexcept { return past_ > 0; }

 private:
  // Room for `size` bytes, in a block never larger than `most`.
  void grow_to(std::uint64_t size) {
    if (size <= bytes_.capacity()) return;
    const std::uint64_t doubled =
        std::max<std::uint64_t>(size, 2 * std::uint64_t{bytes_.capacity()});
    bytes_.reserve(static_cast<std::size_t>(std::min(doubled, std::max(size, most_))));
  }

  norvo::WipedBytes& bytes_;
  std::uint64_t most_;
  std::uint64_t past_ = 0;    // bytes counted past `most`
  std::size_t extended_ = 0;  // bytes handed out by the last extend
  bool in_window_ = false;    // the last extend handed out the window
  norvo::WipedBytes window_;
};

// A payload ciphertext read under its reader's CiphertextRoom.
struct CappedCiphertext {
  norvo::WipedBytes bytes;
  bool longer = false;  // it held more bytes than the room: only the first were kept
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

// Read exactly as a byte array, the bytes past the reader's CiphertextRoom only counted.
template <>
struct Codec<norvobackup::internal::CappedCiphertext> {
  static Result<norvobackup::internal::CappedCiphertext, Error> read(Reader& r) {
    using norvobackup::internal::CiphertextRoom;
    const CiphertextRoom* room = r.setting<CiphertextRoom>();
    norvobackup::internal::CappedCiphertext ciphertext;
    norvobackup::internal::CappedByteArrayOut out(
        ciphertext.bytes, room != nullptr ? room->bytes : CiphertextRoom{}.bytes);
    NORVO_TRY(read_byte_array(r, out));
    ciphertext.longer = out.longer();
    return ciphertext;
  }
};

}  // namespace norvo::json

namespace norvobackup {
namespace internal {
namespace {

// An encrypted envelope whose ciphertext is read as `Ciphertext` reads it (as its digest, or
// under its reader's CiphertextRoom); every other member, and the rules for all of them, are those
// of EncryptedEnvelope, so that the same texts are accepted.
template <class Ciphertext>
struct EnvelopeReadForm {
  std::uint16_t format_version = 0;
  norvocore::EnvelopeId envelope_id;
  norvocore::AeadAlgorithm algorithm = norvocore::AeadAlgorithm::XChaCha20Poly1305;
  norvocore::KeyId key_id;
  norvocore::Timestamp created_at;
  std::optional<norvocore::Timestamp> expires_at;
  std::vector<std::string> associated_data;
  std::vector<std::uint8_t> nonce;
  Ciphertext ciphertext;

  static constexpr std::string_view json_name = norvocore::EncryptedEnvelope::json_name;
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("format_version", &EnvelopeReadForm::format_version),
        norvo::json::field("envelope_id", &EnvelopeReadForm::envelope_id),
        norvo::json::field("algorithm", &EnvelopeReadForm::algorithm),
        norvo::json::field("key_id", &EnvelopeReadForm::key_id),
        norvo::json::field("created_at", &EnvelopeReadForm::created_at),
        norvo::json::optional_field("expires_at", &EnvelopeReadForm::expires_at),
        norvo::json::optional_field("associated_data", &EnvelopeReadForm::associated_data),
        norvo::json::field("nonce", &EnvelopeReadForm::nonce),
        norvo::json::field("ciphertext", &EnvelopeReadForm::ciphertext),
    };
  }
};
static_assert(std::tuple_size_v<decltype(norvocore::EncryptedEnvelope::json_fields())> == 9,
              "EnvelopeReadForm mirrors every member of EncryptedEnvelope");

// A stored object whose payload is read as `Payload`, an EnvelopeReadForm.
template <class Payload>
struct StoredObjectReadForm {
  norvocore::ObjectReference object_reference;
  Payload payload;
  norvocore::EncryptedEnvelope wrapped_content_key;

  static constexpr std::string_view json_name = StoredObject::json_name;
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("object_reference", &StoredObjectReadForm::object_reference),
        norvo::json::field("payload", &StoredObjectReadForm::payload),
        norvo::json::field("wrapped_content_key", &StoredObjectReadForm::wrapped_content_key),
    };
  }
};
static_assert(std::tuple_size_v<decltype(StoredObject::json_fields())> == 3,
              "StoredObjectReadForm mirrors every member of StoredObject");

// A stored object whose payload ciphertext is read as its digest.
template <norvocore::HashAlgorithm A>
using StoredObjectDigestForm = StoredObjectReadForm<EnvelopeReadForm<CiphertextDigest<A>>>;

// A stored object whose payload ciphertext is read under its reader's CiphertextRoom.
using StoredObjectCappedForm = StoredObjectReadForm<EnvelopeReadForm<CappedCiphertext>>;

// The stored object read, its payload ciphertext whole (not longer than the room).
StoredObject take_object(StoredObjectCappedForm&& form) {
  auto& p = form.payload;
  return StoredObject{
      .object_reference = std::move(form.object_reference),
      .payload = norvocore::EncryptedEnvelope{.format_version = p.format_version,
                                              .envelope_id = p.envelope_id,
                                              .algorithm = p.algorithm,
                                              .key_id = p.key_id,
                                              .created_at = p.created_at,
                                              .expires_at = p.expires_at,
                                              .associated_data = std::move(p.associated_data),
                                              .nonce = std::move(p.nonce),
                                              .ciphertext = std::move(p.ciphertext.bytes)},
      .wrapped_content_key = std::move(form.wrapped_content_key)};
}

}  // namespace

Result<StoredObject, StorageError> decode_object_file(std::span<const std::uint8_t> bytes,
                                                      const norvocore::ObjectId& id) {
  return check_object(norvo::json::from_str<StoredObject>(norvo::text_view(bytes)), id);
}

namespace {

// The one road of every object file read: decodes `Form` (the stored object, or a form of it
// that keeps less) from `fd`, no further than `limit` bytes, then checks the id. A form that
// keeps its payload ciphertext under a room is given `room`.
template <class Form>
Result<Bounded<Form>, StorageError> read_form(int fd, const std::filesystem::path& path,
                                              const norvocore::ObjectId& id, std::size_t window,
                                              std::uint64_t limit, std::size_t threads,
                                              CiphertextRoom room = {}) {
  norvo::json::Reader reader(fd, window,
                             static_cast<std::size_t>(std::min<std::uint64_t>(
                                 limit, std::numeric_limits<std::size_t>::max())));
  reader.set_byte_array_threads(threads);
  reader.set_setting(room);
  auto form = norvo::json::read_document<Form>(reader);
  // Decoding that ran into the limit (out of input, or with the file going on after the
  // document) says nothing of what the whole file holds, but it holds no object of the signed
  // size. Decoding that stopped before it met a fault that the whole file has as well.
  const bool cut = reader.limit_exceeded();
  // A failed read ends the reader's input early: that is the read's fault, not the file's. When
  // decoding stops at a fault, the rest of the file (as far as the limit) is still read, so that
  // a failing read is reported before the corruption it follows.
  if (!form && !cut && reader.read_error() == 0) reader.skip_rest();
  if (const int code = reader.read_error(); code != 0) {
    return fail(StorageError::io("read object", path, OsError::from_errno(code)));
  }
  if (cut) return Bounded<Form>(ExceedsSignedSize{});
  NORVO_ASSIGN_OR_RETURN(Form checked, check_object(std::move(form), id));
  return Bounded<Form>(std::move(checked));
}

template <norvocore::HashAlgorithm A>
Result<Bounded<PayloadDigest>, StorageError> read_digest_as(int fd,
                                                            const std::filesystem::path& path,
                                                            const norvocore::ObjectId& id,
                                                            std::size_t window, std::uint64_t limit,
                                                            std::size_t threads) {
  NORVO_ASSIGN_OR_RETURN(
      auto form, read_form<StoredObjectDigestForm<A>>(fd, path, id, window, limit, threads));
  if (auto* read = std::get_if<StoredObjectDigestForm<A>>(&form)) {
    return Bounded<PayloadDigest>(read->payload.ciphertext.digest);
  }
  return Bounded<PayloadDigest>(ExceedsSignedSize{});
}

}  // namespace

Result<Bounded<StoredObject>, StorageError> read_object_file(
    int fd, const std::filesystem::path& path, const norvocore::ObjectId& id, std::size_t window,
    std::uint64_t limit, std::size_t threads) {
  return read_form<StoredObject>(fd, path, id, window, limit, threads);
}

Result<Bounded<StoredObject>, StorageError> read_object_within(
    int fd, const std::filesystem::path& path, const norvocore::ObjectId& id, std::size_t window,
    std::uint64_t limit, std::uint64_t ciphertext_room, std::size_t threads) {
  NORVO_ASSIGN_OR_RETURN(auto form,
                         read_form<StoredObjectCappedForm>(fd, path, id, window, limit, threads,
                                                           CiphertextRoom{ciphertext_room}));
  auto* read = std::get_if<StoredObjectCappedForm>(&form);
  if (read == nullptr || read->payload.ciphertext.longer) {
    return Bounded<StoredObject>(ExceedsSignedSize{});
  }
  return Bounded<StoredObject>(take_object(std::move(*read)));
}

Result<Bounded<PayloadDigest>, StorageError> read_object_digest(
    int fd, const std::filesystem::path& path, const norvocore::ObjectId& id,
    norvocore::HashAlgorithm algorithm, std::size_t window, std::uint64_t limit,
    std::size_t threads) {
  switch (algorithm) {
    case norvocore::HashAlgorithm::Blake3:
      return read_digest_as<norvocore::HashAlgorithm::Blake3>(fd, path, id, window, limit, threads);
    case norvocore::HashAlgorithm::Sha256:
      return read_digest_as<norvocore::HashAlgorithm::Sha256>(fd, path, id, window, limit, threads);
  }
  return read_digest_as<norvocore::HashAlgorithm::Blake3>(fd, path, id, window, limit, threads);
}

}  // namespace internal

std::uint64_t object_file_limit(std::uint64_t signed_size) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (signed_size > (kMax - kTextBesideCiphertext) / kTextPerCiphertextByte) return kMax;
  return signed_size * kTextPerCiphertextByte + kTextBesideCiphertext;
}

Result<LocalFilesystemAdapter, StorageError> LocalFilesystemAdapter::create(
    std::filesystem::path root) {
  // Any symbolic link on the way is followed: the directory is the state file's own word, and
  // whoever could put a link on the way could as well have the state name the place it leads to.
  if (auto made =
          norvo::os::create_dir_all(root, norvo::os::kPrivateDirMode, norvo::os::Links::Any);
      !made) {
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

namespace {

// The failure of a put, in the words of the step that failed: the temporary file's steps name
// it, the rename names the object file, the directory's steps name the target directory.
StorageError put_error(norvo::os::AtomicWriteError error, const std::filesystem::path& final_path,
                       const std::filesystem::path& root) {
  OsError source = error.os_error();
  switch (error.step()) {
    case norvo::os::AtomicWriteStep::Resolve:
    case norvo::os::AtomicWriteStep::Install:
      return StorageError::io("atomically install object", final_path, std::move(source));
    case norvo::os::AtomicWriteStep::Create:
      return StorageError::io("create temp file", error.path(), std::move(source));
    case norvo::os::AtomicWriteStep::Write:
      return StorageError::io("write object bytes", error.path(), std::move(source));
    case norvo::os::AtomicWriteStep::Flush:
      return StorageError::io("fsync object file", error.path(), std::move(source));
    case norvo::os::AtomicWriteStep::OpenDirectory:
      return StorageError::io("open target directory for fsync", root, std::move(source));
    case norvo::os::AtomicWriteStep::FlushDirectory:
      return StorageError::io("fsync target directory", root, std::move(source));
  }
  return StorageError::io("atomically install object", final_path, std::move(source));
}

}  // namespace

Result<void, StorageError> LocalFilesystemAdapter::put(const StoredObject& object,
                                                       std::size_t threads) const {
  return put_bounded(object, threads, norvo::os::current_unflushed_share(1));
}

Result<void, StorageError> LocalFilesystemAdapter::put_bounded(const StoredObject& object,
                                                               std::size_t threads,
                                                               std::size_t unflushed_limit) const {
  const norvocore::ObjectId& id = object.object_reference.object_id;
  const std::filesystem::path final_path = object_path(id);
  const std::string id_text = id.to_string();
  // The JSON text goes straight into the temporary file, so a large object never exists whole
  // as text in memory. A symbolic link at the object's name is replaced, never written through.
  auto written = norvo::os::write_file_atomic(
      final_path,
      [&object, threads](norvo::os::BufferedFileWriter& out) -> Result<void, OsError> {
        norvo::os::JsonFileSink sink(out, threads);
        norvo::json::write_compact(sink, object);
        return {};
      },
      {.mode = norvo::os::kPrivateFileMode,
       .follow_symlinks = false,
       .links = norvo::os::Links::Any,  // the target's directory: see create
       .unflushed_limit = unflushed_limit,
       .temporary_name = [&id_text] {
         return ".tmp-" + norvocore::Uuid::new_v4().to_string() + "-" + id_text;
       }});
  if (!written) return fail(put_error(std::move(written).error(), final_path, root_));
  return {};
}

namespace internal {

Result<void, StorageError> put_in_order(
    std::size_t count, norvo::ThreadSplit split,
    const std::function<Result<void, StorageError>(std::size_t, std::size_t)>& put,
    const std::function<Result<void, OsError>(std::size_t)>& remove,
    const std::filesystem::path& root) {
  auto puts = norvo::collect_in_parallel(count, split.across,
                                         [&](std::size_t i) { return put(i, split.within); });
  for (std::size_t i = 0; i < count; ++i) {
    // Every slot up to the first failure is filled.
    if (*puts[i]) continue;
    // Putting in turn would have stopped here: what was stored after this object goes again.
    std::size_t unremoved = 0;
    std::optional<OsError> first_reason;
    for (std::size_t later = i + 1; later < count; ++later) {
      if (!puts[later] || !*puts[later]) continue;
      if (auto removed = remove(later); !removed) {
        if (unremoved++ == 0) first_reason = std::move(removed).error();
      }
    }
    StorageError error = std::move(*puts[i]).error();
    if (unremoved == 0) return fail(std::move(error));
    return fail(std::move(error).with_unremoved(unremoved, root, *first_reason));
  }
  return {};
}

}  // namespace internal

Result<void, StorageError> LocalFilesystemAdapter::put_all(std::span<StoredObject> objects) const {
  const norvo::ThreadSplit split = norvo::split_threads(objects.size());
  // Learnt once for the batch: the puts that run at once share the group's allowance.
  const std::size_t unflushed_limit = norvo::os::current_unflushed_share(split.across);
  return internal::put_in_order(
      objects.size(), split,
      [&](std::size_t i, std::size_t threads) -> Result<void, StorageError> {
        NORVO_TRY(put_bounded(objects[i], threads, unflushed_limit));
        // The object is on disk; its ciphertext need not stay in memory.
        norvo::WipedBytes().swap(objects[i].payload.ciphertext);
        return {};
      },
      [&](std::size_t i) {
        return norvo::os::remove_file(object_path(objects[i].object_reference.object_id));
      },
      root_);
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
  // default size, so only the decoded object is ever held whole. Without a limit the whole file
  // is read, and the object is always found or refused.
  NORVO_ASSIGN_OR_RETURN(Bounded<StoredObject> read,
                         internal::read_object_file(file.fd(), path, id, norvo::json::kStreamWindow,
                                                    internal::kNoLimit));
  if (auto* object = std::get_if<StoredObject>(&read)) return std::move(*object);
  return fail(StorageError::undecodable(id));  // never: a file without a limit is never cut
}

Result<Bounded<StoredObject>, StorageError> LocalFilesystemAdapter::get_within(
    const norvocore::ObjectId& id, std::uint64_t signed_size, std::size_t threads) const {
  const std::filesystem::path path = object_path(id);
  NORVO_ASSIGN_OR_RETURN(norvo::os::FileHandle file, open_object_file(id, path));
  return internal::read_object_within(file.fd(), path, id, norvo::json::kStreamWindow,
                                      object_file_limit(signed_size), signed_size, threads);
}

Result<Bounded<PayloadDigest>, StorageError> LocalFilesystemAdapter::get_payload_digest(
    const norvocore::ObjectId& id, norvocore::HashAlgorithm algorithm, std::uint64_t signed_size,
    std::size_t threads) const {
  const std::filesystem::path path = object_path(id);
  NORVO_ASSIGN_OR_RETURN(norvo::os::FileHandle file, open_object_file(id, path));
  return internal::read_object_digest(file.fd(), path, id, algorithm, norvo::json::kStreamWindow,
                                      object_file_limit(signed_size), threads);
}

namespace {

// Reads every one of `reads` with `read_one(read, threads)` on a few threads, its text decoded
// on `threads` threads: a missing file leaves its place empty, the first other failure in order
// ends the batch.
template <class T, class Read, class ReadOne>
Result<BatchRead<T>, BatchReadError> read_all(std::span<const Read> reads,
                                              const ReadOne& read_one) {
  using Slot = Result<std::optional<Bounded<T>>, StorageError>;
  const norvo::ThreadSplit threads = norvo::split_threads(reads.size());
  auto slots = norvo::collect_in_parallel(reads.size(), threads.across, [&](std::size_t i) -> Slot {
    auto read = read_one(reads[i], threads.within);
    if (read) return std::optional<Bounded<T>>(std::move(*read));
    if (read.error().kind() == StorageError::Kind::NotFound) return std::optional<Bounded<T>>();
    return fail(std::move(read).error());
  });
  BatchRead<T> found;
  found.reserve(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // Every slot up to the first failure is filled.
    Slot& slot = *slots[i];
    if (!slot) return fail(BatchReadError{reads[i].id, std::move(slot).error()});
    found.push_back(std::move(*slot));
  }
  return found;
}

}  // namespace

Result<BatchRead<StoredObject>, BatchReadError> LocalFilesystemAdapter::get_all_within(
    std::span<const ObjectToRead> reads) const {
  return read_all<StoredObject>(reads, [this](const ObjectToRead& read, std::size_t threads) {
    return get_within(read.id, read.signed_size, threads);
  });
}

Result<BatchRead<PayloadDigest>, BatchReadError> LocalFilesystemAdapter::get_payload_digests(
    std::span<const DigestToRead> reads) const {
  return read_all<PayloadDigest>(reads, [this](const DigestToRead& read, std::size_t threads) {
    return get_payload_digest(read.id, read.algorithm, read.signed_size, threads);
  });
}

Result<void, StorageError> LocalFilesystemAdapter::test_target() const {
  std::array<std::uint8_t, kProbeBytes> payload{};
  norvocore::fill_random_or_exit(payload, norvocore::kKeyRandomFailure);
  const std::filesystem::path probe_path =
      root_ / (".probe-" + norvocore::Uuid::new_v4().to_string());

  {
    // A probe file written part-way (a full file system, say) does not keep its space; the
    // removal's own outcome is ignored, the write's failure is the one reported.
    norvo::ScopeGuard remove_probe([&] { (void)norvo::os::remove_file(probe_path); });
    if (auto written = norvo::os::write_file(probe_path, payload, norvo::os::kPrivateFileMode);
        !written) {
      return fail(StorageError::io("write probe file", probe_path, std::move(written).error()));
    }
    remove_probe.dismiss();
  }
  // Read back into memory this call already has, one byte more than was written so that a
  // longer file reads back as different: memory running short in this process is not a fault
  // of the target, and must never be recorded as its health.
  std::array<std::uint8_t, kProbeBytes + 1> back{};
  auto file = norvo::os::FileHandle::open_read(probe_path);
  auto read = file ? norvo::os::read_up_to(file->fd(), back)
                   : Result<std::size_t, OsError>(fail(std::move(file).error()));
  if (!read) {
    (void)norvo::os::remove_file(probe_path);
    return fail(StorageError::io("read probe file", probe_path, std::move(read).error()));
  }
  if (auto removed = norvo::os::remove_file(probe_path); !removed) {
    return fail(StorageError::io("remove probe file", probe_path, std::move(removed).error()));
  }
  if (*read != payload.size() || !std::equal(payload.begin(), payload.end(), back.begin())) {
    return fail(StorageError::probe_mismatch());
  }
  return {};
}

}  // namespace norvobackup
