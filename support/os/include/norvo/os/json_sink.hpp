// The JSON writer's text streamed into a file: large records (the state, an object with its
// ciphertext) are written without ever existing whole as text in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "norvo/json/writer.hpp"
#include "norvo/os/file.hpp"

namespace norvo::os {

// Hands each chunk of the JSON writer's text to a buffered file writer. The JSON writer cannot
// fail; a failed write is kept by the file writer, whose finish() reports it once the whole
// record has been written.
//
// Given more than one thread, the sink encodes the elements of a long byte array (an object's
// payload ciphertext) range by range on that many threads, the caller's among them, into
// bounded buffers written in file order (BufferedFileWriter::write_pieces): the file holds
// exactly the text one thread would have written.
class JsonFileSink final : public norvo::json::Sink {
 public:
  // Byte arrays shorter than this are encoded on the writer's own thread: below it, starting
  // threads costs more than the encoding.
  static constexpr std::size_t kParallelMinBytes = std::size_t{4} << 20;
  // Bytes of a byte array encoded into one piece: each thread holds a buffer of four times this
  // (the longest text of so many elements).
  static constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

  // Tests pass smaller sizes, so that pieces end everywhere in small arrays.
  explicit JsonFileSink(BufferedFileWriter& out, std::size_t threads = 1,
                        std::size_t piece_bytes = kPieceBytes,
                        std::size_t parallel_min_bytes = kParallelMinBytes) noexcept
      : out_(out),
        threads_(threads),
        piece_bytes_(piece_bytes == 0 ? 1 : piece_bytes),
        parallel_min_bytes_(parallel_min_bytes) {}
  void write(std::string_view chunk) override { out_.write(chunk); }
  bool write_byte_elements(std::span<const std::uint8_t> bytes) override;

 private:
  BufferedFileWriter& out_;
  std::size_t threads_;
  std::size_t piece_bytes_;
  std::size_t parallel_min_bytes_;
};

}  // namespace norvo::os
