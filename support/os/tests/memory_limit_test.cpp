#include "norvo/os/memory_limit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "norvo/os/file.hpp"
#include "norvo/testing/test_util.hpp"

namespace norvo::os {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

TEST(MemoryLimitTest, ParsesTheLimitOfAControlGroup) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> cases{
      {"268435456\n", 268435456},
      {"  1024 ", 1024},
      {"9223372036854771712\n", 9223372036854771712u},  // v1 without a limit: never the least
      {"max\n", std::nullopt},
      {"", std::nullopt},
      {"-1\n", std::nullopt},
      {"12k\n", std::nullopt},
      {"18446744073709551616\n", std::nullopt},  // past 64 bits
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_memory_limit(text), want);
  }
}

TEST(MemoryLimitTest, FindsTheProcessesGroupsInProcSelfCgroup) {
  struct Case {
    std::string_view text;
    std::optional<std::string> unified;
    std::optional<std::string> memory_v1;
  };
  const std::vector<Case> cases{
      {"0::/user.slice/session-1.scope\n", "/user.slice/session-1.scope", std::nullopt},
      {"0::/\n", "/", std::nullopt},
      // Hybrid: v1 controllers beside an empty unified hierarchy.
      {"9:name=systemd:/\n4:memory:/process_api/5d4c\n2:cpuacct:/\n0::/\n", "/",
       "/process_api/5d4c"},
      {"5:cpu,memory,pids:/docker/abc\n", std::nullopt, "/docker/abc"},
      {"6:memory_extra:/x\n7:memory:/a:b\n", std::nullopt, "/a:b"},
      {"", std::nullopt, std::nullopt},
      {"garbage\n1:memory\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CgroupPaths paths = parse_proc_cgroup(c.text);
    EXPECT_EQ(paths.unified, c.unified);
    EXPECT_EQ(paths.memory_v1, c.memory_v1);
  }
}

// Reads the files of `files` (path -> contents); any other cannot be read.
ReadText reader_of(const std::map<std::string, std::string>& files) {
  return [&files](const std::string& path) -> std::optional<std::string> {
    const auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  };
}

// The least limit of the groups found under `root`; nullopt when none sets one.
std::optional<std::uint64_t> least_limit(const ReadText& read, const std::string& root) {
  std::optional<std::uint64_t> least;
  for (const GroupMemory& group : cgroup_memory(read, root)) {
    least = least ? std::min(*least, group.limit) : group.limit;
  }
  return least;
}

struct CgroupCase {
  std::string_view name;
  std::map<std::string, std::string> files;  // path -> contents; absent files cannot be read
  std::optional<std::uint64_t> want;
  friend void PrintTo(const CgroupCase& c, std::ostream* os) { *os << c.name; }
};

class CgroupLimitTest : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupLimitTest, TakesTheLeastLimitOfTheGroupAndItsAncestors) {
  const CgroupCase& c = GetParam();
  const ReadText read = reader_of(c.files);
  EXPECT_EQ(least_limit(read, "/cg"), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Hierarchies, CgroupLimitTest,
    ::testing::Values(
        CgroupCase{"V2LimitOnTheGroup",
                   {{"/proc/self/cgroup", "0::/a/b\n"},
                    {"/cg/a/b/memory.max", "268435456\n"},
                    {"/cg/a/memory.max", "max\n"}},
                   268435456},
        CgroupCase{"V2LimitOnAnAncestorOnly",
                   {{"/proc/self/cgroup", "0::/a/b\n"},
                    {"/cg/a/b/memory.max", "max\n"},
                    {"/cg/a/memory.max", "1073741824\n"}},
                   kGiB},
        CgroupCase{"V2LeastAlongThePath",
                   {{"/proc/self/cgroup", "0::/a/b/\n"},
                    {"/cg/a/b/memory.max", "2147483648\n"},
                    {"/cg/a/memory.max", "1073741824\n"}},
                   kGiB},
        CgroupCase{"V2NamespaceRoot",
                   {{"/proc/self/cgroup", "0::/\n"}, {"/cg/memory.max", "536870912\n"}},
                   512 * kMiB},
        CgroupCase{"V2NoLimitAnywhere",
                   {{"/proc/self/cgroup", "0::/a\n"}, {"/cg/a/memory.max", "max\n"}},
                   std::nullopt},
        CgroupCase{"V1MemoryController",
                   {{"/proc/self/cgroup", "4:memory:/docker/x\n0::/\n"},
                    {"/cg/memory/docker/x/memory.limit_in_bytes", "2147483648\n"},
                    {"/cg/memory/docker/memory.limit_in_bytes", "9223372036854771712\n"},
                    {"/cg/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
                   2 * kGiB},
        // A container without a cgroup namespace sees its host's path, but its own group is
        // mounted at the root.
        CgroupCase{"V1PathMissingUnderTheMount",
                   {{"/proc/self/cgroup", "4:memory:/docker/x\n"},
                    {"/cg/memory/memory.limit_in_bytes", "536870912\n"}},
                   512 * kMiB},
        CgroupCase{"BothHierarchiesTheLeastWins",
                   {{"/proc/self/cgroup", "4:memory:/v1\n0::/v2\n"},
                    {"/cg/memory/v1/memory.limit_in_bytes", "1073741824\n"},
                    {"/cg/v2/memory.max", "536870912\n"}},
                   512 * kMiB},
        CgroupCase{"NoProcSelfCgroup", {{"/cg/memory.max", "1024\n"}}, std::nullopt}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Each group with a limit, from the top down, unified hierarchy first, and what it holds but the
// page cache it can give back at once. What it holds is the sum of its memory.stat's figures (the
// whole subtree's, total_* in v1, whose kernel memory has a file of its own), not its usage file,
// which the system charges ahead of use; the usage file only where a figure is missing. What it
// can give back is the file pages on its lists that are neither dirty nor under writeback; a
// group whose dirty pages cannot be told is read as one whose use cannot.
TEST(MemoryLimitTest, ListsEveryGroupWithALimitAndWhatItHoldsButItsPageCache) {
  const std::map<std::string, std::string> files{
      {"/proc/self/cgroup", "4:memory:/a/b\n0::/u/v\n"},
      {"/cg/u/v/memory.max", "max\n"},
      {"/cg/u/memory.max", "1073741824\n"},
      {"/cg/u/memory.current", "111149056\n"},  // 2 MiB charged ahead
      {"/cg/u/memory.stat",
       "anon 41943040\nfile 62914560\nkernel 3145728\nsock 1048576\nactive_file 20971520\n"
       "inactive_file 41943040\nfile_dirty 6291456\nfile_writeback 2097152\n"},
      {"/cg/memory/a/b/memory.limit_in_bytes", "268435456\n"},
      {"/cg/memory/a/b/memory.usage_in_bytes", "23068672\n"},  // 2 MiB charged ahead
      {"/cg/memory/a/b/memory.kmem.usage_in_bytes", "1048576\n"},
      {"/cg/memory/a/b/memory.stat",
       "cache 1\nrss 1\ntotal_cache 4194304\ntotal_rss 15728640\nactive_file 1\n"
       "total_active_file 1048576\ntotal_inactive_file 3145728\ndirty 5\ntotal_dirty 1048576\n"
       "total_writeback 0\n"},
      {"/cg/memory/a/memory.limit_in_bytes", "536870912\n"},
      {"/cg/memory/a/memory.usage_in_bytes", "20971520\n"},
      {"/cg/memory/a/memory.stat",  // no total_rss: the usage file tells what it holds
       "total_cache 4194304\ntotal_active_file 1048576\ntotal_inactive_file 3145728\n"
       "total_dirty 0\ntotal_writeback 0\n"},
      {"/cg/memory/memory.limit_in_bytes", "9223372036854771712\n"},  // no memory.stat
  };
  const ReadText read = reader_of(files);
  const std::vector<GroupMemory> groups = cgroup_memory(read, "/cg");
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].limit_file, "/cg/u/memory.max");
  EXPECT_EQ(groups[0].limit, kGiB);
  EXPECT_EQ(groups[0].used, 52 * kMiB);
  EXPECT_EQ(groups[1].limit_file, "/cg/memory/memory.limit_in_bytes");
  EXPECT_EQ(groups[1].used, std::nullopt);
  EXPECT_EQ(groups[2].limit_file, "/cg/memory/a/memory.limit_in_bytes");
  EXPECT_EQ(groups[2].used, 16 * kMiB);
  EXPECT_EQ(groups[3].limit_file, "/cg/memory/a/b/memory.limit_in_bytes");
  EXPECT_EQ(groups[3].limit, 256 * kMiB);
  EXPECT_EQ(groups[3].used, 17 * kMiB);
  EXPECT_EQ(least_limit(read, "/cg"), 256 * kMiB);

  EXPECT_EQ(parse_memory_stat("cache 1\ntotal_cache 2\n", "cache"), 1u);
  EXPECT_EQ(parse_memory_stat("total_cache 2\n", "cache"), std::nullopt);
  EXPECT_EQ(parse_memory_stat("cache x\n", "cache"), std::nullopt);
}

// The files of a tmpfs in a group (its shared memory) are held, never page cache the system can
// give back, whether the system keeps them on its lists of file memory or, as it does, of
// anonymous memory: 64 MiB of them beside 10 MiB of processes and 16 MiB of clean page cache.
TEST(MemoryLimitTest, TheFilesOfATmpfsCountAsHeldWhicheverListsTheyAreOn) {
  const std::map<std::string, std::string> files{
      {"/proc/self/cgroup", "4:memory:/a\n0::/u\n"},
      {"/cg/u/memory.max", "1073741824\n"},
      {"/cg/u/memory.stat",  // on the lists of file memory
       "anon 10485760\nfile 83886080\nkernel 0\nsock 0\nshmem 67108864\nactive_file 16777216\n"
       "inactive_file 67108864\nfile_dirty 0\nfile_writeback 0\n"},
      {"/cg/memory/a/memory.limit_in_bytes", "1073741824\n"},
      {"/cg/memory/a/memory.stat",  // on the lists of anonymous memory
       "total_cache 83886080\ntotal_rss 10485760\ntotal_shmem 67108864\n"
       "total_active_anon 67108864\ntotal_active_file 16777216\ntotal_inactive_file 0\n"
       "total_dirty 0\ntotal_writeback 0\n"},
  };
  const ReadText read = reader_of(files);
  const std::vector<GroupMemory> groups = cgroup_memory(read, "/cg");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].used, 74 * kMiB);
  EXPECT_EQ(groups[1].used, 74 * kMiB);
}

// A path on a tmpfs, made or not yet, keeps its files in memory; one on procfs does not.
TEST(MemoryLimitTest, KnowsAMemoryFileSystemByThePathsNearestExistingAncestor) {
  const std::string mounts = norvo::testing::read_file("/proc/self/mounts");
  if (mounts.find(" /dev/shm tmpfs ") == std::string::npos) {
    GTEST_SKIP() << "/dev/shm is no tmpfs here";
  }
  EXPECT_TRUE(keeps_files_in_memory("/dev/shm"));
  EXPECT_TRUE(keeps_files_in_memory("/dev/shm/not/made/yet"));
  EXPECT_FALSE(keeps_files_in_memory("/proc/self/not-made"));
}

// A file on a memory file system keeps its bytes in whole pages, 1 KiB for each node of its page
// index, and 2 KiB for itself, as measured: an empty file no page, a file of one page no node. A
// file of one page used to count three (a page for itself, and one more for 16 bytes it does not
// hold), and an empty one two.
TEST(MemoryLimitTest, AFileInMemoryKeepsItsPagesTheirIndexAndItsInodeAndName) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
  constexpr std::uint64_t kFile = 2048;
  constexpr std::uint64_t kNode = 1024;
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, kFile},
      {1, page + kFile},
      {page, page + kFile},
      {page + 1, 2 * page + kNode + kFile},
      {64 * page, 64 * page + kNode + kFile},
      // Two nodes of pages, and the node above them.
      {64 * page + 1, 65 * page + 3 * kNode + kFile},
      // 10,240 pages (40 MiB of 4 KiB pages): 160 nodes of pages, 3 above them, and the root.
      {10240 * page, 10240 * page + 164 * kNode + kFile},
      {kNone, kNone},
  };
  for (const auto& [size, bytes] : cases) EXPECT_EQ(memory_file_bytes(size), bytes) << size;
}

struct CapCase {
  std::string_view name;
  MemoryLimits limits;
  std::uint64_t want;
  friend void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }
};

class MemoryCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(MemoryCapTest, IsTheLeastLimitLessWhatIsUsedAndTheReserve) {
  EXPECT_EQ(memory_cap(GetParam().limits), GetParam().want);
}

// working_reserve(L) = 32 MiB + L / 8.
INSTANTIATE_TEST_SUITE_P(
    Limits, MemoryCapTest,
    ::testing::Values(
        CapCase{"NoLimit", {}, kNone},
        CapCase{"AddressSpaceLessVirtualSize",
                {.address_space = 1024 * kMiB, .virtual_size = 20 * kMiB},
                1024 * kMiB - 20 * kMiB - 32 * kMiB - 128 * kMiB},
        CapCase{"CgroupLessResidentSize",
                {.cgroup = 256 * kMiB, .virtual_size = 900 * kMiB, .resident_size = 8 * kMiB},
                256 * kMiB - 8 * kMiB - 32 * kMiB - 32 * kMiB},
        CapCase{"CgroupLessWhatTheGroupHolds",
                {.cgroup = 256 * kMiB, .cgroup_used = 40 * kMiB, .resident_size = 8 * kMiB},
                256 * kMiB - 40 * kMiB - 32 * kMiB - 32 * kMiB},
        CapCase{"MachineLessWhatItCannotGive",
                {.physical = 16 * kGiB, .available = 10 * kGiB, .resident_size = 8 * kMiB},
                10 * kGiB - 32 * kMiB - 2 * kGiB},
        CapCase{"MachineWithoutAvailableLessResidentSize",
                {.physical = 16 * kGiB, .resident_size = 8 * kMiB},
                16 * kGiB - 8 * kMiB - 32 * kMiB - 2 * kGiB},
        CapCase{"TheCgroupBelowTheMachineWins",
                {.address_space = 64 * kGiB,
                 .cgroup = 2 * kGiB,
                 .physical = 16 * kGiB,
                 .available = 12 * kGiB,
                 .virtual_size = 20 * kMiB,
                 .resident_size = 10 * kMiB},
                2 * kGiB - 10 * kMiB - 32 * kMiB - 256 * kMiB},
        CapCase{"TheAddressSpaceBelowTheCgroupWins",
                {.address_space = 512 * kMiB,
                 .cgroup = 2 * kGiB,
                 .virtual_size = 20 * kMiB,
                 .resident_size = 10 * kMiB},
                512 * kMiB - 20 * kMiB - 32 * kMiB - 64 * kMiB},
        CapCase{"AvailableAbovePhysicalCountsAsNothingUsed",
                {.physical = 8 * kGiB, .available = 9 * kGiB},
                8 * kGiB - 32 * kMiB - kGiB},
        CapCase{"NothingLeft", {.address_space = 64 * kMiB, .virtual_size = 40 * kMiB}, 0},
        CapCase{"UsedBeyondTheLimit", {.cgroup = kGiB, .resident_size = 2 * kGiB}, 0}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(MemoryLimitTest, ReadsMemAvailableFromProcMeminfo) {
  EXPECT_EQ(parse_mem_available("MemTotal:       24634424 kB\nMemFree:        16000000 kB\n"
                                "MemAvailable:   17811772 kB\nBuffers:          1 kB\n"),
            std::uint64_t{17811772} * 1024);
  EXPECT_EQ(parse_mem_available("MemTotal:       24634424 kB\n"), std::nullopt);
  EXPECT_EQ(parse_mem_available("MemAvailable:   12 MB\n"), std::nullopt);
}

TEST(MemoryLimitTest, TheProcessesOwnLimitsAreFoundAndBelowTheMachine) {
  const MemoryLimits limits = current_memory_limits();
  ASSERT_TRUE(limits.physical);
  EXPECT_GT(limits.resident_size, 0u);
  EXPECT_GE(limits.virtual_size, limits.resident_size);
  EXPECT_LT(process_memory_cap(), *limits.physical);
}

TEST(MemoryBudgetTest, TakesWhatIsLeftAndTakesBack) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.take(60));
  EXPECT_FALSE(budget.take(41));
  EXPECT_EQ(budget.left(), 40u);
  EXPECT_EQ(budget.take_up_to(50, 80), 0u);
  EXPECT_EQ(budget.take_up_to(10, 80), 40u);
  EXPECT_EQ(budget.left(), 0u);
  budget.give_back(100);
  EXPECT_EQ(budget.take_up_to(1, 30), 30u);
  EXPECT_EQ(budget.take_up_to(5, 4), 0u);
  EXPECT_EQ(budget.left(), 70u);
}

TEST(MemoryBudgetTest, ThreadsNeverTakeMoreThanThereIs) {
  MemoryBudget budget(100'000);
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50'000; ++i) {
        if (budget.take(3)) taken += 3;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(taken + budget.left(), 100'000u);
  EXPECT_LT(budget.left(), 3u);
}

// --- Whole-file reads within a budget ----------------------------------------------------------

std::string message_of(const Result<SecretBytes, OsError>& r) {
  return r ? "read " + std::to_string(r->size()) + " bytes" : r.error().message();
}

// The read end of a pipe holding `bytes` bytes, its write end closed: a stream of exactly that
// length, read through /dev/fd.
class Stream {
 public:
  explicit Stream(std::size_t bytes) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], std::string(bytes, 's').data(), bytes), static_cast<ssize_t>(bytes));
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Stream() { ::close(fd_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  std::filesystem::path path() const { return "/dev/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

TEST(MemoryBudgetTest, AFileLargerThanTheBudgetIsRefusedBeforeItIsRead) {
  norvo::testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", std::vector<std::uint8_t>(1000, 'f')));
  struct Case {
    std::uint64_t budget;
    std::size_t spare;
    std::string want;
    std::uint64_t taken;
  };
  // The buffer holds the file and `spare` bytes more (at least one).
  const std::vector<Case> cases{
      {1001, 0, "read 1000 bytes", 1001},
      {1000, 0, "cannot hold 1000 bytes in memory", 0},
      {1016, 16, "read 1000 bytes", 1016},
      {1015, 16, "cannot hold 1000 bytes in memory", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    MemoryBudget budget(c.budget);
    EXPECT_EQ(message_of(read_file_secret(dir / "f", c.spare, budget)), c.want);
    EXPECT_EQ(budget.left(), c.budget - c.taken);
  }
}

TEST(MemoryBudgetTest, FilesReadOneAfterAnotherShareTheBudget) {
  norvo::testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", std::vector<std::uint8_t>(600, 'f')));
  MemoryBudget budget(1000);
  EXPECT_EQ(message_of(read_file_secret(dir / "f", 0, budget)), "read 600 bytes");
  EXPECT_EQ(message_of(read_file_secret(dir / "f", 0, budget)), "cannot hold 600 bytes in memory");
  EXPECT_EQ(budget.left(), 399u);
}

// A stream grows its buffer by doubling, both blocks counted while it moves; at the end of the
// budget the stream must have ended, or it is refused with what it had reached.
TEST(MemoryBudgetTest, AStreamIsReadToTheBudgetAndRefusedPastIt) {
  struct Case {
    std::size_t stream;
    std::string want;
  };
  // Budget 40000: a first block of 16384 bytes; the second must fit beside it, so it is what is
  // left (23616 bytes, not 32768); no third fits beside that.
  const std::vector<Case> cases{
      {100, "read 100 bytes"},
      {16384, "read 16384 bytes"},
      {23616, "read 23616 bytes"},
      {23617, "cannot hold more than 23616 bytes in memory"},
      {60000, "cannot hold more than 23616 bytes in memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const Stream stream(c.stream);
    MemoryBudget budget(40000);
    EXPECT_EQ(message_of(read_file_secret(stream.path(), 0, budget)), c.want);
  }
}

}  // namespace
}  // namespace norvo::os
