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

ThreadSplit split_threads(std::size_t items) noexcept {
  return internal::split_threads_on(items, usable_cores());
}

namespace internal {

ThreadSplit split_threads_on(std::size_t items, std::size_t cores) noexcept {
  const std::size_t all = std::max<std::size_t>(1, std::min(cores, kMaxParallelThreads));
  const std::size_t across = std::max<std::size_t>(1, std::min(all, items));
  return ThreadSplit{.across = across, .within = std::max<std::size_t>(1, all / across)};
}

bool CommitOrder::wait_for(std::size_t i) noexcept {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return next_ == i || first_failed_ < i; });
  return first_failed_ > i;
}

void CommitOrder::committed(std::size_t i) noexcept {
  {
    const std::lock_guard lock(mutex_);
    next_ = i + 1;
  }
  changed_.notify_all();
}

void CommitOrder::failed(std::size_t i) noexcept {
  {
    const std::lock_guard lock(mutex_);
    first_failed_ = std::min(first_failed_, i);
    stopped_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

std::size_t CommitOrder::first_failed() noexcept {
  const std::lock_guard lock(mutex_);
  return first_failed_;
}

}  // namespace internal

WorkerTeam::WorkerTeam(std::size_t threads) noexcept {
  if (threads <= 1) return;
  try {
    helpers_.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) helpers_.emplace_back([this] { help(); });
  } catch (...) {
    // No memory or no thread to be had: the helpers already started and the caller share it.
  }
}

WorkerTeam::~WorkerTeam() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void WorkerTeam::drain(Round& round) noexcept {
  while (!round.threw.load(std::memory_order_acquire)) {
    const std::size_t i = round.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= round.count) return;
    try {
      (*round.work)(i);
    } catch (...) {
      // Kept for the caller, who throws it again once the round is over; the round stops.
      if (!round.threw.exchange(true, std::memory_order_acq_rel)) {
        round.thrown = std::current_exception();
      }
    }
  }
}

void WorkerTeam::help() noexcept {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (round_ != nullptr && generation_ != seen); });
    if (stop_) return;
    seen = generation_;
    Round* round = round_;
    ++busy_;
    lock.unlock();
    drain(*round);
    lock.lock();
    if (--busy_ == 0) finished_.notify_all();
  }
}

void WorkerTeam::run(std::size_t count, const std::function<void(std::size_t)>& work) {
  Round round(count, work);
  if (!helpers_.empty()) {
    {
      std::lock_guard lock(mutex_);
      round_ = &round;
      ++generation_;
    }
    wake_.notify_all();
  }
  drain(round);
  if (!helpers_.empty()) {
    // Every index has been taken (or the round stopped). No helper joins the round from here
    // on; those that did finish the indices they took.
    std::unique_lock lock(mutex_);
    round_ = nullptr;
    finished_.wait(lock, [&] { return busy_ == 0; });
  }
  if (round.thrown) std::rethrow_exception(round.thrown);
}

}  // namespace norvo
