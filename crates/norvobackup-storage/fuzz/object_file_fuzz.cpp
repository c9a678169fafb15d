// Reads arbitrary bytes as the object file of a fixed object id. Decoding must never crash,
// reading the file through a small window must accept exactly what reading it whole accepts,
// as the same object (and reading only its payload digest, with that object's digest), reading
// no further than a limit must either find the file exceeds it or agree with reading it whole,
// holding no more than a few bytes of the payload ciphertext must agree with reading it whole
// but for a longer ciphertext, and whatever decodes must write back to text that decodes to the
// same object.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvobackup/storage/local_filesystem.hpp"

namespace {

// One scratch file for every input, rewritten each time.
std::FILE* scratch_file() {
  static std::FILE* file = std::tmpfile();
  if (file == nullptr) std::abort();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using norvobackup::Bounded;
  using norvobackup::StoredObject;
  static const norvocore::ObjectId kId(
      *norvocore::Uuid::parse("7d3e9d36-31f5-4ad4-b7a5-0c4fd1f58a11"));
  auto object = norvobackup::internal::decode_object_file(std::span(data, size), kId);

  std::FILE* file = scratch_file();
  const int fd = fileno(file);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  // The first byte picks the window, so token edges fall everywhere.
  const std::size_t window = size > 0 ? 1 + data[0] % 16 : 1;
  auto streamed = norvobackup::internal::read_object_file(fd, "object", kId, window);
  if (streamed.has_value() != object.has_value()) std::abort();
  // Without a limit, a file is never found to exceed one.
  if (streamed && !(std::get<StoredObject>(*streamed) == *object)) std::abort();
  if (!streamed && streamed.error().message() != object.error().message()) std::abort();
  // Reading only the payload digest accepts exactly the same files, with the same digest.
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  auto digest = norvobackup::internal::read_object_digest(fd, "object", kId,
                                                          norvocore::HashAlgorithm::Blake3, window);
  if (digest.has_value() != object.has_value()) std::abort();
  if (digest) {
    const auto& read = std::get<norvobackup::PayloadDigest>(*digest);
    if (read.size != object->payload.ciphertext.size() ||
        !(read.hash == norvocore::blake3_hash(object->payload.ciphertext))) {
      std::abort();
    }
  }
  if (!digest && digest.error().message() != object.error().message()) std::abort();

  // Read no further than a limit (the second byte picks it, up to a little past the end): what
  // the read makes of the file is either that it exceeds the limit, never for a file within
  // it, or exactly what reading the whole file makes of it.
  const std::size_t limit = size > 1 ? size * data[1] / 240 : size;
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  auto bounded = norvobackup::internal::read_object_file(fd, "object", kId, window, limit);
  const bool exceeds = bounded && std::holds_alternative<norvobackup::ExceedsSignedSize>(*bounded);
  if (exceeds && size <= limit) std::abort();
  if (!exceeds) {
    if (bounded.has_value() != object.has_value()) std::abort();
    if (bounded && !(std::get<StoredObject>(*bounded) == *object)) std::abort();
    if (!bounded && bounded.error().message() != object.error().message()) std::abort();
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  auto bounded_digest = norvobackup::internal::read_object_digest(
      fd, "object", kId, norvocore::HashAlgorithm::Blake3, window, limit);
  if (bounded_digest.has_value() != bounded.has_value()) std::abort();
  if (bounded_digest &&
      std::holds_alternative<norvobackup::ExceedsSignedSize>(*bounded_digest) != exceeds) {
    std::abort();
  }
  if (!bounded_digest && bounded_digest.error().message() != bounded.error().message()) {
    std::abort();
  }

  // Holding no more than some bytes of the payload ciphertext (the third byte picks how many):
  // the same refusals as reading the whole file, and the same object unless its ciphertext is
  // longer than that, when it is found to exceed.
  const std::size_t room = size > 2 ? data[2] : 0;
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  auto held = norvobackup::internal::read_object_within(fd, "object", kId, window,
                                                        norvobackup::internal::kNoLimit, room);
  if (held.has_value() != object.has_value()) std::abort();
  if (!held && held.error().message() != object.error().message()) std::abort();
  if (held) {
    const bool longer = object->payload.ciphertext.size() > room;
    if (std::holds_alternative<norvobackup::ExceedsSignedSize>(*held) != longer) std::abort();
    if (!longer && !(std::get<StoredObject>(*held) == *object)) std::abort();
  }

  if (!object) return 0;
  const std::string text = norvo::json::to_string(*object);
  auto again = norvobackup::internal::decode_object_file(norvo::byte_view(text), kId);
  if (!again || !(*again == *object)) std::abort();
  return 0;
}
