// Independent pieces of work spread over a few threads, the calling thread among them.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace norvo {

// The most threads one call of for_each_in_parallel is given by parallel_threads.
inline constexpr std::size_t kMaxParallelThreads = 8;

// How many threads suit `items` independent pieces of work: one per core this thread may run
// on (its affinity mask, so `taskset -c 0,1` means two), no more than there are pieces, at most
// kMaxParallelThreads, at least one.
std::size_t parallel_threads(std::size_t items) noexcept;

// How a batch of independent items shares the threads that one call may have: `across` items
// are worked on at once, and each item's own work (a large payload's sealing or text) is spread
// over `within` threads. A batch of one item gives it every thread, a batch of as many items as
// cores gives each item one, so that the two levels together never run more threads than
// parallel_threads allows.
struct ThreadSplit {
  std::size_t across = 1;
  std::size_t within = 1;
  friend bool operator==(const ThreadSplit&, const ThreadSplit&) = default;
};

// The split for a batch of `items` on the cores this thread may run on: `across` is
// parallel_threads(items), `within` what parallel_threads allows any one call divided by
// `across` (rounded down), both at least one.
ThreadSplit split_threads(std::size_t items) noexcept;

namespace internal {

// split_threads on `cores` usable cores (none counting as one).
ThreadSplit split_threads_on(std::size_t items, std::size_t cores) noexcept;

}  // namespace internal

// Runs `work(i)` for the indices 0 to count - 1 on up to `threads` threads, the calling thread
// being one of them; each thread takes the lowest index not yet taken. `work` returns false
// when piece i failed: no index is taken after that, so every index below the lowest failed
// one has run, and the first failure in index order is among those recorded. A thread that
// cannot be started leaves its share to the others; with one thread everything runs on the
// caller, in order. Returns once every piece taken has finished. An exception that `work`
// throws (memory running out, the only one expected) counts as a failure of its piece and is
// thrown again on the calling thread once every thread has finished, so that it never ends the
// process from a helper thread.
template <class Work>
void for_each_in_parallel(std::size_t count, std::size_t threads, Work&& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> threw{false};
  std::exception_ptr thrown;  // written by the one piece that set `threw`, read after the joins
  auto drain = [&]() noexcept {
    while (!failed.load(std::memory_order_acquire)) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      bool done = false;
      try {
        done = work(i);
      } catch (...) {
        if (!threw.exchange(true)) thrown = std::current_exception();
      }
      if (!done) failed.store(true, std::memory_order_release);
    }
  };
  std::vector<std::thread> helpers;
  if (threads > 1 && count > 1) {
    try {
      helpers.reserve(threads - 1);
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
    } catch (...) {
      // No memory or no thread to be had: the threads already started and this one share it.
    }
  }
  drain();
  for (std::thread& helper : helpers) helper.join();
  if (thrown) std::rethrow_exception(thrown);
}

// Runs `work(i)` as for_each_in_parallel does and keeps each result, a Result, in slot i; a
// result holding an error stops the taking of further indices. Every slot up to the first
// failed one in index order is filled, so reading the slots in order up to the first error gives
// what doing the work one piece after another would have. An exception from `work` is thrown
// again as for_each_in_parallel says.
template <class Work>
auto collect_in_parallel(std::size_t count, std::size_t threads, Work&& work) {
  std::vector<std::optional<std::invoke_result_t<Work&, std::size_t>>> slots(count);
  for_each_in_parallel(count, threads,
                       [&](std::size_t i) { return slots[i].emplace(work(i)).has_value(); });
  return slots;
}

namespace internal {

// The shared bookkeeping of commit_in_order: which pieces are committed (every one below
// `next`) and the lowest that failed. Safe to call from any thread.
class CommitOrder {
 public:
  explicit CommitOrder(std::size_t count) noexcept : first_failed_(count) {}
  CommitOrder(const CommitOrder&) = delete;
  CommitOrder& operator=(const CommitOrder&) = delete;

  // Waits until every piece before `i` is committed (true) or one of them has failed (false).
  bool wait_for(std::size_t i) noexcept;
  // Ends piece i's turn committed, which is piece i + 1's turn.
  void committed(std::size_t i) noexcept;
  // Ends piece i's turn failed: no piece after it is committed, and every piece waiting for a
  // turn after it stops waiting.
  void failed(std::size_t i) noexcept;
  // Whether a piece has failed: no more pieces are to be taken.
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
  // The lowest piece that failed, or the count when none did.
  std::size_t first_failed() noexcept;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;
  std::size_t first_failed_;
  std::atomic<bool> stopped_{false};
};

}  // namespace internal

// The turn of one piece of commit_in_order, handed to the work that makes and commits it.
class CommitTurn {
 public:
  CommitTurn(internal::CommitOrder& order, std::size_t index, std::size_t worker) noexcept
      : order_(order), index_(index), worker_(worker) {}
  CommitTurn(const CommitTurn&) = delete;
  CommitTurn& operator=(const CommitTurn&) = delete;

  // The piece to make.
  std::size_t index() const noexcept { return index_; }
  // Which of the threads makes it, from 0 to one less than the threads the work runs on: a
  // thread's buffer, kept by the caller, is found by it.
  std::size_t worker() const noexcept { return worker_; }

  // Waits for this piece's turn: true once every piece before it is committed (this one may be
  // committed now), false when one of them failed (this one must not be). Asked again, it gives
  // the same answer at once.
  bool wait() noexcept {
    if (!answer_) answer_ = order_.wait_for(index_);
    return *answer_;
  }

  // Ends the turn: committed when `done`, after waiting for it if the work did not, failed
  // otherwise.
  void end(bool done) noexcept {
    if (!done) {
      order_.failed(index_);
    } else if (wait()) {
      order_.committed(index_);
    }
  }

 private:
  internal::CommitOrder& order_;
  std::size_t index_;
  std::size_t worker_;
  std::optional<bool> answer_;
};

// Pieces made at once on up to `threads` threads (the caller's among them) and committed one
// after another in index order, stopping at the first failure: what the pieces make is then
// exactly what making and committing them in turn on one thread would leave.
//
// `work(turn)` makes piece turn.index() (on whatever thread takes it, each taking the lowest
// piece not yet taken), then calls turn.wait() and, when that is true, commits the piece, and
// returns true; it returns false when the piece failed, or when wait() said that an earlier one
// did (what it made is then its own to undo). A failure, or an exception from `work` (memory
// running out), ends that piece's turn as failed: no piece after it is committed, every piece
// waiting for its turn is woken to be told so, and no further piece is taken; the pieces before
// it go on to be committed. Returns, once every piece taken has ended, the number of pieces
// committed: the index of the first failure, or `count`. An exception is thrown again on the
// calling thread once every thread has finished. One thread makes and commits every piece in
// order on the caller.
template <class Work>
std::size_t commit_in_order(std::size_t count, std::size_t threads, Work&& work) {
  if (count == 0) return 0;
  internal::CommitOrder order(count);
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::clamp<std::size_t>(threads, 1, count);
  for_each_in_parallel(workers, workers, [&](std::size_t worker) {
    while (!order.stopped()) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) break;
      CommitTurn turn(order, i, worker);
      bool done = false;
      try {
        done = work(turn);
      } catch (...) {
        turn.end(false);
        throw;
      }
      turn.end(done);
    }
    return true;
  });
  return order.first_failed();
}

// A few threads kept for work done in many rounds, each round's pieces finishing before the next
// round starts (a round's results decide what the next one does): starting threads for every
// round would cost more than a short round itself. The calling thread works in every round.
class WorkerTeam {
 public:
  // Starts up to `threads` - 1 helper threads. A helper that cannot be started leaves its share
  // to the others; with none, every round runs on the caller, in index order.
  explicit WorkerTeam(std::size_t threads) noexcept;
  // Stops and joins the helpers.
  ~WorkerTeam();
  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;

  // The threads that take part in a round, the caller's among them.
  std::size_t size() const noexcept { return helpers_.size() + 1; }

  // Runs `work(i)` once for each index 0 to count - 1 on the team and returns when every one has
  // finished; each thread takes the lowest index not yet taken. An exception that `work` throws
  // (memory running out) stops the round, no index being taken after it, and is thrown again on
  // the calling thread once every index taken has finished, so that it never ends the process
  // from a helper thread. The team serves the next round as ever.
  void run(std::size_t count, const std::function<void(std::size_t)>& work);

 private:
  struct Round {
    Round(std::size_t n, const std::function<void(std::size_t)>& w) noexcept : count(n), work(&w) {}
    std::size_t count;
    const std::function<void(std::size_t)>* work;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> threw{false};
    std::exception_ptr thrown;  // written by the one index that set `threw`, read after the round
  };
  static void drain(Round& round) noexcept;
  void help() noexcept;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  Round* round_ = nullptr;  // the round helpers may still join; set only while it runs
  std::uint64_t generation_ = 0;
  std::size_t busy_ = 0;  // helpers working on the current round
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace norvo
