// Helpers shared by the crypto tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/testing/test_util.hpp"

namespace norvocore::testing {

// Reads two characters per byte, high nibble first, so "4f" gives 0x4f. A trailing odd character
// is dropped.
inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  auto nibble = [](char c) {
    // Setting bit 0x20 lowercases a letter, so 'F' and 'f' both give 15.
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

using norvo::testing::bytes_of;

}  // namespace norvocore::testing
