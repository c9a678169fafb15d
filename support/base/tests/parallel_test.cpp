#include "norvo/base/parallel.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "norvo/base/result.hpp"

namespace norvo {
namespace {

TEST(ParallelThreadsTest, OneToTheCapAndNeverMoreThanTheItems) {
  EXPECT_EQ(parallel_threads(0), 1u);
  EXPECT_EQ(parallel_threads(1), 1u);
  EXPECT_LE(parallel_threads(3), 3u);
  EXPECT_LE(parallel_threads(1000), kMaxParallelThreads);
  EXPECT_GE(parallel_threads(1000), 1u);
}

// A process confined to fewer cores than the machine has (taskset, a container's CPU set) gets
// no more threads than it has cores: more would only take turns on them.
TEST(ParallelThreadsTest, CountsOnlyTheCoresThisThreadMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::size_t first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t threads = parallel_threads(1000);
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(threads, 1u);
}

// The threads of a batch are shared between its items and the work inside each, never more
// in all than one call may have: a lone item gets them all, a large batch one thread an item.
TEST(SplitThreadsTest, SharesTheThreadsBetweenTheItemsAndTheWorkInEach) {
  struct Case {
    std::size_t items;
    std::size_t cores;
    ThreadSplit want;
  };
  for (const Case& c : {
           Case{0, 4, {1, 4}},
           Case{1, 4, {1, 4}},
           Case{2, 4, {2, 2}},
           Case{3, 4, {3, 1}},
           Case{4, 4, {4, 1}},
           Case{1000, 4, {4, 1}},
           Case{1, 1, {1, 1}},
           Case{1000, 1, {1, 1}},
           Case{1, 0, {1, 1}},
           Case{5, 0, {1, 1}},
           Case{2, 3, {2, 1}},
           Case{3, 8, {3, 2}},
           Case{1, 64, {1, kMaxParallelThreads}},
           Case{3, 64, {3, 2}},
           Case{1000, 64, {kMaxParallelThreads, 1}},
       }) {
    SCOPED_TRACE(::testing::Message() << c.items << " items, " << c.cores << " cores");
    const ThreadSplit split = internal::split_threads_on(c.items, c.cores);
    EXPECT_EQ(split.across, c.want.across);
    EXPECT_EQ(split.within, c.want.within);
  }
}

// On this machine the split is the one its parallel_threads gives.
TEST(SplitThreadsTest, AcrossIsParallelThreadsAndWithinWhatItLeaves) {
  const std::size_t all = parallel_threads(std::numeric_limits<std::size_t>::max());
  for (const std::size_t items : {0u, 1u, 2u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(items);
    const ThreadSplit split = split_threads(items);
    EXPECT_EQ(split.across, parallel_threads(items));
    EXPECT_EQ(split.within, std::max<std::size_t>(1, all / split.across));
  }
}

// Every index runs once; after a failure no index above it starts, and every index below the
// lowest failure has run.
TEST(ForEachInParallelTest, RunsEachIndexOnceAndStopsAfterAFailure) {
  struct Case {
    std::size_t count;
    std::size_t threads;
    std::optional<std::size_t> fail_from;  // every index from here on fails
  };
  for (const Case& c : {Case{0, 4, {}}, Case{1, 4, {}}, Case{500, 1, {}}, Case{500, 6, {}},
                        Case{500, 6, 0}, Case{500, 6, 137}, Case{500, 1, 137}, Case{7, 16, 6}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " items, " << c.threads << " threads");
    std::vector<std::atomic<int>> runs(c.count);
    for_each_in_parallel(c.count, c.threads, [&](std::size_t i) {
      runs[i].fetch_add(1);
      return !(c.fail_from && i >= *c.fail_from);
    });
    const std::size_t all_below = c.fail_from ? *c.fail_from + 1 : c.count;
    for (std::size_t i = 0; i < c.count; ++i) {
      if (i < all_below) {
        EXPECT_EQ(runs[i].load(), 1) << i;
      } else {
        EXPECT_LE(runs[i].load(), 1) << i;
      }
    }
    // Without helpers the work stops right at the failure.
    if (c.threads == 1 && c.fail_from && all_below < c.count) {
      EXPECT_EQ(runs[all_below].load(), 0);
    }
  }
}

TEST(ForEachInParallelTest, OneThreadRunsInOrderOnTheCaller) {
  std::vector<std::size_t> order;
  const auto caller = std::this_thread::get_id();
  bool on_caller = true;
  for_each_in_parallel(5, 1, [&](std::size_t i) {
    order.push_back(i);
    on_caller = on_caller && std::this_thread::get_id() == caller;
    return true;
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(on_caller);
}

// Memory running out on a helper thread must not end the process there: the exception reaches
// the caller once every thread is done, and the work stops as after a failure.
TEST(ForEachInParallelTest, AnExceptionOnAnyThreadIsThrownAgainOnTheCaller) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{6}}) {
    SCOPED_TRACE(threads);
    std::atomic<std::size_t> ran{0};
    EXPECT_THROW(for_each_in_parallel(500, threads,
                                      [&](std::size_t i) {
                                        ran.fetch_add(1);
                                        if (i == 37) throw std::bad_alloc();
                                        return true;
                                      }),
                 std::bad_alloc);
    EXPECT_GE(ran.load(), 38u);
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 38u);
    }
  }
}

// Each result lands in its own slot, and every slot before the first failure is filled.
TEST(CollectInParallelTest, KeepsEachResultInItsSlotUpToTheFirstFailure) {
  auto slots = collect_in_parallel(300, 6, [](std::size_t i) -> Result<std::size_t, std::size_t> {
    if (i >= 211) return fail(i);
    return i * i;
  });
  ASSERT_EQ(slots.size(), 300u);
  for (std::size_t i = 0; i < 211; ++i) {
    ASSERT_TRUE(slots[i].has_value()) << i;
    ASSERT_TRUE(slots[i]->has_value()) << i;
    EXPECT_EQ(**slots[i], i * i);
  }
  ASSERT_TRUE(slots[211].has_value());
  EXPECT_EQ(slots[211]->error(), 211u);
}

// How the failing piece of a CommitCase fails: its work returns false, or throws.
enum class Ending { Fails, Throws };

struct CommitCase {
  std::string_view name;
  std::size_t count;
  std::size_t threads;
  std::optional<std::size_t> fail_at;  // the piece that does not commit
  Ending ending = Ending::Fails;
  friend void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }
};

class CommitInOrderTest : public ::testing::TestWithParam<CommitCase> {};

// Pieces are committed exactly in index order, each once, up to the first failure and none after
// it; every piece made after the failure is told so by its turn and nothing waits for ever. A
// failed piece holds back until the pieces after it that are being made wait for their turns,
// so that waking them is part of what is tested. Each piece's worker is below the threads and
// works on one piece at a time.
TEST_P(CommitInOrderTest, CommitsInIndexOrderUpToTheFirstFailure) {
  const CommitCase& c = GetParam();
  std::vector<std::size_t> committed;  // written only within a turn: no lock needed
  std::vector<std::atomic<int>> made(c.count);
  std::vector<std::atomic<bool>> busy(std::max<std::size_t>(c.threads, 1));
  std::atomic<std::size_t> waiting{0};
  std::atomic<bool> worker_out_of_range{false};
  std::atomic<bool> worker_shared{false};
  std::atomic<bool> wrong_answer{false};
  const auto work = [&](CommitTurn& turn) {
    const std::size_t i = turn.index();
    if (turn.worker() >= busy.size()) {
      worker_out_of_range = true;
      return false;
    }
    std::atomic<bool>& mine = busy[turn.worker()];
    if (mine.exchange(true)) worker_shared = true;
    made[i].fetch_add(1);
    if (c.fail_at && i == *c.fail_at) {
      // Let the other threads reach their turns first; fewer may be left to.
      const std::size_t others = std::min(c.threads, c.count - i) - 1;
      for (int spin = 0; spin < 100'000 && waiting.load() < others; ++spin) {
        std::this_thread::yield();
      }
      mine = false;
      if (c.ending == Ending::Throws) throw std::bad_alloc();
      return false;
    }
    if (c.fail_at && i > *c.fail_at) waiting.fetch_add(1);
    const bool my_turn = turn.wait();
    if (my_turn != (!c.fail_at || i < *c.fail_at)) wrong_answer = true;
    if (my_turn) committed.push_back(i);
    mine = false;
    return my_turn;
  };
  const std::size_t expected = c.fail_at.value_or(c.count);
  if (c.ending == Ending::Throws) {
    EXPECT_THROW(commit_in_order(c.count, c.threads, work), std::bad_alloc);
  } else {
    EXPECT_EQ(commit_in_order(c.count, c.threads, work), expected);
  }
  std::vector<std::size_t> want(expected);
  for (std::size_t i = 0; i < expected; ++i) want[i] = i;
  EXPECT_EQ(committed, want);
  for (std::size_t i = 0; i < c.count; ++i) {
    if (i <= expected) {
      EXPECT_EQ(made[i].load(), 1) << i;
    } else {
      EXPECT_LE(made[i].load(), 1) << i;
    }
  }
  EXPECT_FALSE(worker_out_of_range);
  EXPECT_FALSE(worker_shared);
  EXPECT_FALSE(wrong_answer);
  // With one thread the work stops right at the failure.
  if (c.threads <= 1 && c.fail_at && *c.fail_at + 1 < c.count) {
    EXPECT_EQ(made[*c.fail_at + 1].load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommitInOrderTest,
    ::testing::Values(
        CommitCase{"Empty", 0, 4, {}}, CommitCase{"AllOnOneThread", 50, 1, {}},
        CommitCase{"AllOnSixThreads", 300, 6, {}}, CommitCase{"MoreThreadsThanPieces", 3, 8, {}},
        CommitCase{"FailsFirst", 300, 6, 0}, CommitCase{"FailsInTheMiddle", 300, 6, 137},
        CommitCase{"FailsLast", 300, 6, 299}, CommitCase{"FailsInTheMiddleOnOneThread", 50, 1, 20},
        CommitCase{"FailsWithMoreThreadsThanPieces", 3, 8, 1},
        CommitCase{"ThrowsFirst", 300, 6, 0, Ending::Throws},
        CommitCase{"ThrowsInTheMiddle", 300, 6, 137, Ending::Throws},
        CommitCase{"ThrowsLast", 300, 6, 299, Ending::Throws},
        CommitCase{"ThrowsOnOneThread", 50, 1, 20, Ending::Throws},
        CommitCase{"ThrowsWithMoreThreadsThanPieces", 3, 8, 1, Ending::Throws}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Work that commits without asking for its turn still ends it in order: the primitive waits for
// the turn before passing it on.
TEST(CommitInOrderTest, ATurnNotAskedForIsStillTakenInOrder) {
  std::atomic<std::size_t> ended{0};
  std::vector<std::size_t> seen;
  std::mutex mutex;
  EXPECT_EQ(commit_in_order(200, 5,
                            [&](CommitTurn& turn) {
                              if (turn.index() % 2 == 0) {
                                if (!turn.wait()) return false;
                                const std::lock_guard lock(mutex);
                                seen.push_back(turn.index());
                              }
                              ended.fetch_add(1);
                              return true;
                            }),
            200u);
  EXPECT_EQ(ended.load(), 200u);
  ASSERT_EQ(seen.size(), 100u);
  for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], 2 * k);
}

// Each round runs every index exactly once and has finished before the next round starts, so a
// round sees everything the rounds before it wrote; one thread runs a round in index order.
TEST(WorkerTeamTest, RunsEveryIndexOnceAndFinishesEachRoundBeforeTheNext) {
  for (const std::size_t threads : {1u, 2u, 5u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    WorkerTeam team(threads);
    EXPECT_GE(team.size(), 1u);
    EXPECT_LE(team.size(), threads);
    constexpr std::size_t kCount = 40;
    std::vector<std::size_t> rounds_seen(kCount, 0);  // each written by one thread per round
    std::size_t full_rounds = 0;
    for (std::size_t round = 0; round < 200; ++round) {
      const std::size_t count = round % 7 == 3 ? 0 : kCount;  // empty rounds among them
      std::vector<std::atomic<int>> runs(kCount);
      std::atomic<bool> saw_every_earlier_round{true};
      std::atomic<bool> in_order{true};
      std::atomic<std::size_t> last{0};
      team.run(count, [&](std::size_t i) {
        runs[i].fetch_add(1);
        if (rounds_seen[i] != full_rounds) saw_every_earlier_round = false;
        ++rounds_seen[i];
        if (last.exchange(i) > i) in_order = false;
      });
      if (count > 0) ++full_rounds;
      for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(runs[i].load(), count > 0 ? 1 : 0) << i;
      EXPECT_TRUE(saw_every_earlier_round);
      if (team.size() == 1) {
        EXPECT_TRUE(in_order);
      }
    }
  }
}

// Memory running out in a round's work must not end the process on a helper thread: the round
// stops, the exception reaches the caller once the round is over, and the team serves the next
// round as ever.
TEST(WorkerTeamTest, AnExceptionInARoundIsThrownAgainOnTheCaller) {
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    WorkerTeam team(threads);
    std::atomic<std::size_t> ran{0};
    EXPECT_THROW(team.run(500,
                          [&](std::size_t i) {
                            ran.fetch_add(1);
                            if (i == 37) throw std::bad_alloc();
                          }),
                 std::bad_alloc);
    EXPECT_GE(ran.load(), 38u);
    if (team.size() == 1) {
      EXPECT_EQ(ran.load(), 38u);
    }
    std::vector<std::atomic<int>> runs(100);
    team.run(runs.size(), [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

}  // namespace
}  // namespace norvo
