#include "norvo/os/memory_limit.hpp"

#include <linux/magic.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include "norvo/base/saturating.hpp"
#include "norvo/os/file_handle.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace norvo::os {
namespace {

constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kFixedReserve = std::uint64_t{32} << 20;
// The files read through read_small_text are a line or a few: more is not one of them.
constexpr std::size_t kSmallTextLimit = 64 * 1024;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool lists_controller(std::string_view controllers, std::string_view wanted) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> read_small_text(const std::string& path) {
  auto file = FileHandle::open_read(path);
  if (!file) return std::nullopt;
  std::string text(kSmallTextLimit, '\0');
  const auto used =
      read_up_to(file->fd(), std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!used) return std::nullopt;
  text.resize(*used);
  return text;
}

// The first two fields of /proc/self/statm, in pages: the process's virtual and resident size.
std::pair<std::uint64_t, std::uint64_t> statm_sizes(std::string_view text) {
  text = trim(text);
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {0, 0};
  std::string_view rest = text.substr(blank + 1);
  rest = rest.substr(0, rest.find(' '));
  return {parse_decimal(text.substr(0, blank)).value_or(0), parse_decimal(rest).value_or(0)};
}

}  // namespace

bool MemoryBudget::take(std::uint64_t bytes) noexcept {
  std::uint64_t left = left_.load(std::memory_order_relaxed);
  do {
    if (left < bytes) return false;
  } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
  return true;
}

std::uint64_t MemoryBudget::take_up_to(std::uint64_t least, std::uint64_t most) noexcept {
  std::uint64_t left = left_.load(std::memory_order_relaxed);
  std::uint64_t taken = 0;
  do {
    if (left < least || most < least || left == 0) return 0;
    taken = std::min(left, most);
  } while (!left_.compare_exchange_weak(left, left - taken, std::memory_order_relaxed));
  return taken;
}

void MemoryBudget::give_back(std::uint64_t bytes) noexcept {
  left_.fetch_add(bytes, std::memory_order_relaxed);
}

std::uint64_t working_reserve(std::uint64_t limit) noexcept { return kFixedReserve + limit / 8; }

std::uint64_t unflushed_allowance(std::uint64_t limit) noexcept { return limit / 16; }

std::uint64_t memory_cap(const MemoryLimits& limits) noexcept {
  std::uint64_t cap = kNoCap;
  const auto under = [&](const std::optional<std::uint64_t>& limit, std::uint64_t used) {
    if (!limit) return;
    const std::uint64_t kept = norvo::saturating_add(used, working_reserve(*limit));
    cap = std::min(cap, *limit > kept ? *limit - kept : 0);
  };
  under(limits.address_space, limits.virtual_size);
  under(limits.cgroup, limits.cgroup_used.value_or(limits.resident_size));
  if (limits.physical) {
    const std::uint64_t physical = *limits.physical;
    under(limits.physical, limits.available ? physical - std::min(physical, *limits.available)
                                            : limits.resident_size);
  }
  return cap;
}

std::optional<std::uint64_t> parse_memory_limit(std::string_view text) {
  return parse_decimal(trim(text));
}

std::optional<std::uint64_t> parse_memory_stat(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return parse_decimal(trim(line.substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo) {
  constexpr std::string_view kField = "MemAvailable:";
  while (!meminfo.empty()) {
    const std::size_t end = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, end);
    meminfo.remove_prefix(end == std::string_view::npos ? meminfo.size() : end + 1);
    if (!line.starts_with(kField)) continue;
    line = trim(line.substr(kField.size()));
    if (!line.ends_with(" kB")) return std::nullopt;
    const auto kib = parse_decimal(trim(line.substr(0, line.size() - 3)));
    if (!kib || *kib > kNoCap / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

CgroupPaths parse_proc_cgroup(std::string_view text) {
  CgroupPaths paths;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // hierarchy-id:controller-list:path, the path itself possibly holding colons.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/')) continue;
    if (id == "0" && controllers.empty()) {
      paths.unified.emplace(path);
    } else if (lists_controller(controllers, "memory")) {
      paths.memory_v1.emplace(path);
    }
  }
  return paths;
}

namespace {

// The files of one hierarchy's version of the memory controller, and the keys of its
// memory.stat (each the whole subtree's figure).
struct ControllerFiles {
  const char* limit;
  const char* usage;
  // What the group holds: the keys whose figures add up to it (its processes' memory, its page
  // cache, and in v2 what the kernel holds for it), and in v1 the file of the kernel's part.
  std::array<const char*, 4> held;
  const char* kernel_usage;
  const char* cache;  // the page cache, the files of a tmpfs among it
  const char* shmem;  // the files of a tmpfs, and other shared memory
  const char* active_file;
  const char* inactive_file;
  const char* dirty;
  const char* writeback;
};
constexpr ControllerFiles kUnified{.limit = "memory.max",
                                   .usage = "memory.current",
                                   .held = {"anon", "file", "kernel", "sock"},
                                   .kernel_usage = nullptr,
                                   .cache = "file",
                                   .shmem = "shmem",
                                   .active_file = "active_file",
                                   .inactive_file = "inactive_file",
                                   .dirty = "file_dirty",
                                   .writeback = "file_writeback"};
constexpr ControllerFiles kV1{.limit = "memory.limit_in_bytes",
                              .usage = "memory.usage_in_bytes",
                              .held = {"total_rss", "total_cache", nullptr, nullptr},
                              .kernel_usage = "memory.kmem.usage_in_bytes",
                              .cache = "total_cache",
                              .shmem = "total_shmem",
                              .active_file = "total_active_file",
                              .inactive_file = "total_inactive_file",
                              .dirty = "total_dirty",
                              .writeback = "total_writeback"};

// What the group in `dir` holds, from its memory.stat (and in v1 its kernel memory's own file,
// none there meaning none counted); nullopt when the stat lacks a figure. Not its usage file: the
// system charges a group ahead of its use, up to 64 pages at a time on each processor, and the
// usage it shows runs ahead of what is held by as much as that, more or less from one moment,
// and one process, to the next (and after a process has ended, until the charge is drained).
std::optional<std::uint64_t> group_held(const ReadText& read, const std::string& dir,
                                        std::string_view stat, const ControllerFiles& files) {
  std::uint64_t held = 0;
  for (const char* key : files.held) {
    if (key == nullptr) continue;
    const auto figure = parse_memory_stat(stat, key);
    if (!figure) return std::nullopt;
    held = norvo::saturating_add(held, *figure);
  }
  if (files.kernel_usage != nullptr) {
    if (const auto text = read(dir + "/" + files.kernel_usage)) {
      held = norvo::saturating_add(held, parse_memory_limit(*text).value_or(0));
    }
  }
  return held;
}

// What the group in `dir` holds against its limit (group_held, or where its stat cannot tell,
// its usage file), less the file pages on its lists that the system can give back at once: those
// neither dirty nor under writeback, which must reach the disk before their memory is free, and
// never more than its page cache less its shared memory. The files of a tmpfs are page cache
// that only swap can take (the system keeps them on its lists of anonymous memory): they count
// as held whichever lists they are on.
std::optional<std::uint64_t> group_used(const ReadText& read, const std::string& dir,
                                        const ControllerFiles& files) {
  const auto stat = read(dir + "/memory.stat");
  if (!stat) return std::nullopt;
  std::optional<std::uint64_t> held = group_held(read, dir, *stat, files);
  if (!held) {
    if (const auto usage_text = read(dir + "/" + files.usage)) {
      held = parse_memory_limit(*usage_text);
    }
  }
  const auto active = parse_memory_stat(*stat, files.active_file);
  const auto inactive = parse_memory_stat(*stat, files.inactive_file);
  const auto dirty = parse_memory_stat(*stat, files.dirty);
  const auto writeback = parse_memory_stat(*stat, files.writeback);
  if (!held || !active || !inactive || !dirty || !writeback) return std::nullopt;
  std::uint64_t cache = norvo::saturating_add(*active, *inactive);
  if (const auto all_cache = parse_memory_stat(*stat, files.cache)) {
    const std::uint64_t shared = parse_memory_stat(*stat, files.shmem).value_or(0);
    cache = std::min(cache, *all_cache - std::min(*all_cache, shared));
  }
  const std::uint64_t unwritten = norvo::saturating_add(*dirty, *writeback);
  const std::uint64_t clean = cache - std::min(cache, unwritten);
  return *held - std::min(*held, clean);
}

// The groups with a limit from `path` up to the root of the hierarchy mounted at `mount`, added
// to `groups` from the root down.
void climb(const ReadText& read, const std::string& mount, std::string path,
           const ControllerFiles& files, bool with_use, std::vector<GroupMemory>& groups) {
  std::vector<GroupMemory> found;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string dir = path == "/" ? mount : mount + path;
    if (const auto text = read(dir + "/" + files.limit)) {
      if (const auto limit = parse_memory_limit(*text)) {
        found.push_back({dir + "/" + files.limit, *limit,
                         with_use ? group_used(read, dir, files) : std::nullopt});
      }
    }
    if (path == "/") break;
    path.erase(std::max<std::size_t>(path.rfind('/'), 1));
  }
  groups.insert(groups.end(), std::make_move_iterator(found.rbegin()),
                std::make_move_iterator(found.rend()));
}

// cgroup_memory, each group's use read only `with_use`: who needs only the limits reads no
// group's memory.stat.
std::vector<GroupMemory> cgroup_groups(const ReadText& read, const std::string& root,
                                       bool with_use) {
  std::vector<GroupMemory> groups;
  const std::optional<std::string> listed = read("/proc/self/cgroup");
  if (!listed) return groups;
  const CgroupPaths paths = parse_proc_cgroup(*listed);
  if (paths.unified) climb(read, root, *paths.unified, kUnified, with_use, groups);
  if (paths.memory_v1) climb(read, root + "/memory", *paths.memory_v1, kV1, with_use, groups);
  return groups;
}

}  // namespace

std::vector<GroupMemory> cgroup_memory(const ReadText& read, const std::string& root) {
  return cgroup_groups(read, root, /*with_use=*/true);
}

namespace {

// The machine's memory; nullopt when the system cannot tell.
std::optional<std::uint64_t> physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

MemoryLimits current_memory_limits() {
  MemoryLimits limits;
  struct rlimit address_space {};
  if (::getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
    limits.address_space = static_cast<std::uint64_t>(address_space.rlim_cur);
  }
  limits.physical = physical_memory();
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (const auto meminfo = read_small_text("/proc/meminfo")) {
    limits.available = parse_mem_available(*meminfo);
  }
  if (page_size > 0) {
    if (const auto statm = read_small_text("/proc/self/statm")) {
      const auto [virtual_pages, resident_pages] = statm_sizes(*statm);
      limits.virtual_size = virtual_pages * static_cast<std::uint64_t>(page_size);
      limits.resident_size = resident_pages * static_cast<std::uint64_t>(page_size);
    }
  }
  // The group that leaves the least: a group's limit holds for every process below it.
  std::uint64_t least = kNoCap;
  for (const GroupMemory& group : cgroup_memory(read_small_text)) {
    const MemoryLimits alone{
        .cgroup = group.limit, .cgroup_used = group.used, .resident_size = limits.resident_size};
    if (const std::uint64_t cap = memory_cap(alone); !limits.cgroup || cap < least) {
      least = cap;
      limits.cgroup = group.limit;
      limits.cgroup_used = group.used;
    }
  }
  return limits;
}

namespace {

// The groups of cgroup_memory whose limit is below the machine's memory, those that bind,
// without their use.
std::vector<GroupMemory> binding_groups() {
  const std::uint64_t physical = physical_memory().value_or(kNoCap);
  std::vector<GroupMemory> groups = cgroup_groups(read_small_text, "/sys/fs/cgroup", false);
  std::erase_if(groups, [&](const GroupMemory& group) { return group.limit >= physical; });
  return groups;
}

}  // namespace

std::vector<std::filesystem::path> binding_memory_groups() {
  std::vector<std::filesystem::path> groups;
  for (const GroupMemory& group : binding_groups()) {
    groups.push_back(std::filesystem::path(group.limit_file).parent_path());
  }
  return groups;
}

std::size_t current_unflushed_share(std::size_t writers) {
  const std::vector<GroupMemory> groups = binding_groups();
  if (groups.empty()) return 0;
  const auto least = std::min_element(
      groups.begin(), groups.end(),
      [](const GroupMemory& a, const GroupMemory& b) { return a.limit < b.limit; });
  const std::uint64_t share = unflushed_allowance(least->limit) / std::max<std::size_t>(writers, 1);
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(share, 1, std::numeric_limits<std::size_t>::max()));
}

namespace {

// What this process may hold now; with `group_used`, what the control group holds counts against
// its limit, else this process's resident size.
std::uint64_t process_memory_cap_now(std::size_t threads, bool group_used) noexcept {
  try {
    MemoryLimits limits = current_memory_limits();
    if (!group_used) limits.cgroup_used.reset();
    limits.virtual_size = norvo::saturating_add(
        limits.virtual_size, static_cast<std::uint64_t>(threads) * thread_stack_bytes());
    return memory_cap(limits);
  } catch (const std::bad_alloc&) {
    // Not even the few bytes to learn the limits with: nothing more can be held.
    return 0;
  }
}

}  // namespace

std::uint64_t thread_stack_bytes() noexcept {
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) != 0) return 0;
  std::size_t bytes = 0;
  if (::pthread_attr_getstacksize(&attributes, &bytes) != 0) bytes = 0;
  ::pthread_attr_destroy(&attributes);
  return bytes;
}

std::uint64_t memory_cap_now() noexcept { return process_memory_cap_now(0, false); }

std::uint64_t process_memory_cap(std::size_t threads) noexcept {
  return process_memory_cap_now(threads, true);
}

void give_back_freed_memory() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

bool keeps_files_in_memory(const std::filesystem::path& path) {
  std::filesystem::path at = path.empty() ? std::filesystem::path(".") : path;
  for (;;) {
    struct statfs fs {};
    if (::statfs(at.c_str(), &fs) == 0) {
      return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
    }
    if (errno != ENOENT && errno != ENOTDIR) return false;
    // Lexically up: a missing directory is made under its parent as written.
    std::filesystem::path parent = at.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == at) return false;
    at = std::move(parent);
  }
}

namespace {

// What a file on a tmpfs costs the kernel beside its pages, measured in a memory control group
// (Linux 6.18, x86-64): its inode (752 bytes), its name's dentry (192), a name longer than 39
// bytes in a block of its own (128 for 100 bytes, 512 for 255), and 8 bytes of the group's for
// each: 960 to 1,480 bytes a file, rounded up.
constexpr std::uint64_t kMemoryFileBytes = 2048;
// What a node of a file's page index costs, measured so: 584 bytes and the group's 8, rounded up.
// A node holds 64 pages or nodes; a file of one page or none needs none.
constexpr std::uint64_t kPageIndexNodeBytes = 1024;
constexpr std::uint64_t kPageIndexFanOut = 64;

// The nodes of the page index of a file of `pages` pages: the tree of 64-way nodes over them.
std::uint64_t page_index_nodes(std::uint64_t pages) noexcept {
  std::uint64_t nodes = 0;
  for (std::uint64_t below = pages; below > 1;) {
    below = (below + kPageIndexFanOut - 1) / kPageIndexFanOut;
    nodes += below;
  }
  return nodes;
}

}  // namespace

std::uint64_t memory_file_bytes(std::uint64_t size) noexcept {
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  const std::uint64_t page = page_size > 0 ? static_cast<std::uint64_t>(page_size) : 4096;
  const std::uint64_t pages = size / page + (size % page != 0 ? 1 : 0);
  if (pages > kNoCap / page) return kNoCap;
  // The nodes are fewer than a 32nd of the pages: their bytes stay below the pages'.
  return norvo::saturating_add(
      norvo::saturating_add(pages * page, page_index_nodes(pages) * kPageIndexNodeBytes),
      kMemoryFileBytes);
}

std::string cannot_hold_text(std::uint64_t bytes, bool more) {
  return std::string("cannot hold ") + (more ? "more than " : "") + std::to_string(bytes) +
         " bytes in memory";
}

}  // namespace norvo::os
