// Views of text as bytes and of bytes as text, for the places where the same memory is read
// both ways (hashing or sealing a string, parsing a file read as bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace norvo {

// The bytes of `text`, without a copy.
inline std::span<const std::uint8_t> byte_view(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// `bytes` read as text, without a copy.
inline std::string_view text_view(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace norvo
