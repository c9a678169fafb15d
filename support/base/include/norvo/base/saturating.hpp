// Sums of sizes that stop at the largest value instead of wrapping round.
#pragma once

#include <cstdint>
#include <limits>

namespace norvo {

// a + b, or the largest value when the sum would not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

}  // namespace norvo
