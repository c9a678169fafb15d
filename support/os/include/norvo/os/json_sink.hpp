// The JSON writer's text streamed into a file: large records (the state, an object with its
// ciphertext) are written without ever existing whole as text in memory.
#pragma once

#include <string_view>

#include "norvo/json/writer.hpp"
#include "norvo/os/file.hpp"

namespace norvo::os {

// Hands each chunk of the JSON writer's text to a buffered file writer. The JSON writer cannot
// fail; a failed write is kept by the file writer, whose finish() reports it once the whole
// record has been written.
class JsonFileSink final : public norvo::json::Sink {
 public:
  explicit JsonFileSink(BufferedFileWriter& out) noexcept : out_(out) {}
  void write(std::string_view chunk) override { out_.write(chunk); }

 private:
  BufferedFileWriter& out_;
};

}  // namespace norvo::os
