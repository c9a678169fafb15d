#include "norvo/base/parallel.hpp"

#include <algorithm>

namespace norvo {

std::size_t parallel_threads(std::size_t items) noexcept {
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({cores, items, kMaxParallelThreads}));
}

}  // namespace norvo
