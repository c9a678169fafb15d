/*
 * Writes a byte array's JSON elements as pieces that threads make at once and write_pieces writes
 * in order, or declines so that the caller writes them itself.
 */
#include "norvo/os/json_sink.hpp"

#include <algorithm>

namespace norvo::os {

bool JsonFileSink::write_byte_elements(std::span<const std::uint8_t> bytes) {
  // Declines for one thread, an empty span or one under the threshold.
  if (threads_ <= 1 || bytes.empty() || bytes.size() < parallel_min_bytes_) return false;
  // Rounded up: 10 bytes in pieces of 4 make 3 pieces, the last holding 2.
  const std::size_t pieces = (bytes.size() + piece_bytes_ - 1) / piece_bytes_;
  out_.write_pieces(
      pieces, piece_bytes_ * norvo::json::kByteElementsTextPerByte,
      [&](std::size_t i, std::span<std::uint8_t> room) -> std::size_t {
        const std::size_t from = i * piece_bytes_;
        const auto range = bytes.subspan(from, std::min(piece_bytes_, bytes.size() - from));
        char* begin = reinterpret_cast<char*>(room.data());
        const auto length =
            static_cast<std::size_t>(norvo::json::encode_byte_elements(range, begin) - begin);
        // The elements are separated by commas: the last piece ends without one.
        return i + 1 == pieces ? length - 1 : length;
      },
      threads_);
  return true;
}

}  // namespace norvo::os
