// Reads arbitrary bytes as the object file of a fixed object id. Decoding must never crash, and
// whatever decodes must write back to text that decodes to the same object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "norvo/json/json.hpp"
#include "norvobackup/storage/local_filesystem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const norvocore::ObjectId kId(
      *norvocore::Uuid::parse("7d3e9d36-31f5-4ad4-b7a5-0c4fd1f58a11"));
  auto object = norvobackup::internal::decode_object_file(std::span(data, size), kId);
  if (!object) return 0;
  const std::string text = norvo::json::to_string(*object);
  auto again = norvobackup::internal::decode_object_file(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kId);
  if (!again || !(*again == *object)) std::abort();
  return 0;
}
