// Reads arbitrary bytes as the object file of a fixed object id. Decoding must never crash,
// reading the file through a small window must accept exactly what reading it whole accepts,
// as the same object (and reading only its payload digest, with that object's digest), and whatever
// decodes must write back to text that decodes to the same object.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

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
  // Reading only the payload digest accepts exactly the same files, with the same digest.
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  auto digest = norvobackup::internal::read_object_digest(fd, "object", kId,
                                                          norvocore::HashAlgorithm::Blake3, window);
  if (digest.has_value() != object.has_value()) std::abort();
  if (digest && (digest->size != object->payload.ciphertext.size() ||
                 !(digest->hash == norvocore::blake3_hash(object->payload.ciphertext)))) {
    std::abort();
  }
  if (!digest && digest.error().message() != object.error().message()) std::abort();
  if (!object) {
    if (streamed.error().message() != object.error().message()) std::abort();
    return 0;
  }
  if (!(*streamed == *object)) std::abort();

  const std::string text = norvo::json::to_string(*object);
  auto again = norvobackup::internal::decode_object_file(norvo::byte_view(text), kId);
  if (!again || !(*again == *object)) std::abort();
  return 0;
}
