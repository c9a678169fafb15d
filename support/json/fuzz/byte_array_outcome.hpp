// What the byte-array fuzz targets compare: the outcome of reading one byte array on each path,
// from memory or streamed from a temporary file.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/json/json.hpp"

namespace norvo::json::fuzz {

enum class Path { General, Fast, Baseline };

// The bytes read as one byte array, or the error with its position; from memory, or streamed
// from `fd` through a window of `window` bytes.
inline std::string byte_array_outcome(std::string_view text, Path path, int fd = -1,
                                      std::size_t window = 0) {
  std::optional<Reader> streamed;
  if (fd >= 0) streamed.emplace(fd, window);
  Reader from_memory(text);
  Reader& r = fd >= 0 ? *streamed : from_memory;
  std::vector<std::uint8_t> bytes;
  VectorByteArrayOut out(bytes);
  auto res = path == Path::General ? read_byte_array_plain(r, out)
             : path == Path::Fast  ? read_byte_array(r, out)
                                   : internal::read_byte_array_baseline(r, out);
  if (!res) return res.error().message();
  return to_string(bytes);
}

// Leaves `text` in a temporary file, its offset at the start; returns the descriptor.
inline int as_file(std::string_view text) {
  static std::FILE* file = std::tmpfile();
  if (file == nullptr) std::abort();
  const int fd = fileno(file);
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  return fd;
}

}  // namespace norvo::json::fuzz
