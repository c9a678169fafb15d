#include "norvo/base/parallel.hpp"

#include <sched.h>

#include <algorithm>

namespace norvo {
namespace {

// The cores this thread may run on: those of its affinity mask (what `taskset` or a container's
// CPU set allows), which can be fewer than the machine has; the machine's count when the mask
// cannot be read.
std::size_t usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

std::size_t parallel_threads(std::size_t items) noexcept {
  const std::size_t cores = std::max<std::size_t>(1, usable_cores());
  return std::max<std::size_t>(1, std::min({cores, items, kMaxParallelThreads}));
}

}  // namespace norvo
