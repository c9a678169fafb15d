// Memory limits for the program under test: whether it is built under a sanitizer (which
// reserves more address space than any memory limit allows), and a memory control group of its
// own, made by the test where the machine lets it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"
#include "norvo/os/memory_turn.hpp"

namespace norvobackup::cli::e2e {

// The program under test is built as this test is.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Whether the files `a` and `b` hold the same bytes, read a block at a time.
inline bool same_contents(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  EXPECT_TRUE(in_a && in_b) << a << ", " << b;
  std::string block_a(1 << 20, '\0');
  std::string block_b(1 << 20, '\0');
  while (in_a && in_b) {
    in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
    in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        block_a.compare(0, static_cast<std::size_t>(in_a.gcount()), block_b, 0,
                        static_cast<std::size_t>(in_b.gcount())) != 0) {
      return false;
    }
  }
  return !in_a && !in_b;
}

// A memory control group of its own for the program, limited to `bytes`, where the test may make
// one: as root, on a cgroup v2 hierarchy that hands the memory controller to the test's own
// group and its siblings (the group is made a sibling: a v2 group with processes of its own hands
// no controller to its children), or on a v1 memory hierarchy (a child of the test's group).
// Removed again when it goes away.
class MemoryCgroup {
 public:
  // The group, or why this machine cannot give one.
  static std::unique_ptr<MemoryCgroup> create(std::uint64_t bytes, std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root to make a control group";
      return nullptr;
    }
    std::string unified;
    std::string memory_v1;
    std::istringstream lines(read_file("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t first = line.find(':');
      const std::size_t second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
      if (line.starts_with("0::")) unified = line.substr(second + 1);
      if (controllers.find(",memory,") != std::string::npos) memory_v1 = line.substr(second + 1);
    }
    static int made = 0;
    const std::string name =
        "norvo-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    const std::filesystem::path root = "/sys/fs/cgroup";
    if (!memory_v1.empty()) {
      auto group = make(root / "memory" / std::filesystem::path(memory_v1).relative_path() / name,
                        "memory.limit_in_bytes", "memory.usage_in_bytes", bytes);
      if (group) return group;
    }
    if (!unified.empty() && unified != "/" && lists_memory(root / "cgroup.controllers")) {
      const std::filesystem::path parent =
          (root / std::filesystem::path(unified).relative_path()).parent_path();
      if (lists_memory(parent / "cgroup.subtree_control")) {
        auto group = make(parent / name, "memory.max", "memory.current", bytes);
        if (group) return group;
      }
    }
    why = "no writable memory control group here";
    return nullptr;
  }

  // A group inside this one, limited to `bytes`, or nothing where the machine will not make it
  // (on cgroup v2 this one then hands the memory controller to its children). To go away first.
  std::unique_ptr<MemoryCgroup> inner(std::uint64_t bytes) const {
    if (usage_file_ == "memory.current")
      (void)write_value(dir_ / "cgroup.subtree_control", "+memory");
    return make(dir_ / "inner", limit_file_.filename().c_str(), usage_file_.c_str(), bytes);
  }

  ~MemoryCgroup() { ::rmdir(dir_.c_str()); }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  // Starts `program` (the program under test by default) with `args` inside the group, as
  // `options` says. A child of another user joins the group through its own process file, which
  // is handed to that user.
  Child start(const std::vector<std::string>& args, const RunOptions& options = {},
              const std::filesystem::path& program = program_path()) const {
    const std::filesystem::path procs = dir_ / "cgroup.procs";
    if (options.user) {
      EXPECT_EQ(::chown(procs.c_str(), options.user->first, options.user->second), 0) << procs;
    }
    std::vector<std::string> shell{"-c", "echo $$ > \"$0\" && exec \"$@\"", procs.string(),
                                   program.string()};
    shell.insert(shell.end(), args.begin(), args.end());
    return e2e::start(shell, options, "/bin/sh");
  }
  // Runs the program with `args` inside the group.
  Transcript run(const std::vector<std::string>& args, const RunOptions& options = {}) const {
    return start(args, options).wait();
  }

  // The group's directory, and the file in it that sets its limit.
  const std::filesystem::path& dir() const noexcept { return dir_; }
  const std::filesystem::path& limit_file() const noexcept { return limit_file_; }

  // The lock file whose lock is the turn of root's commands that hold memory by the group's
  // budget: the program's own, in /run/zirirariduvudu.
  std::filesystem::path turn_lock_file() const {
    return std::filesystem::path(kRootTurnDirectory) / norvo::os::memory_turn_file_name(dir_);
  }
  static constexpr const char* kRootTurnDirectory = "/run/zirirariduvudu";

  // The memory the group holds now, its page cache included.
  std::uint64_t usage() const {
    const std::string text = read_file(dir_ / usage_file_);
    return std::stoull(text);
  }

  // What of the group's memory the system cannot give back at once, from its memory.stat: what
  // its processes hold (anonymous memory: v1 total_rss, v2 anon), and its page cache that waits
  // for the disk (v1 total_dirty and total_writeback, v2 file_dirty and file_writeback).
  struct Held {
    std::uint64_t processes = 0;
    std::uint64_t unflushed = 0;
  };
  Held held() const {
    const bool v1 = usage_file_ == "memory.usage_in_bytes";
    Held held;
    std::istringstream lines(read_file(dir_ / "memory.stat"));
    std::string key;
    std::uint64_t value = 0;
    while (lines >> key >> value) {
      if (key == (v1 ? "total_rss" : "anon")) held.processes = value;
      if (key == (v1 ? "total_dirty" : "file_dirty")) held.unflushed += value;
      if (key == (v1 ? "total_writeback" : "file_writeback")) held.unflushed += value;
    }
    return held;
  }

 private:
  MemoryCgroup(std::filesystem::path dir, const char* limit_file, std::string usage_file)
      : dir_(std::move(dir)), limit_file_(dir_ / limit_file), usage_file_(std::move(usage_file)) {}

  static bool lists_memory(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return false;
    return (" " + read_file(file) + " ").find(" memory") != std::string::npos;
  }

  static bool write_value(const std::filesystem::path& file, const std::string& value) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    return ::close(fd) == 0 && written;
  }

  static std::unique_ptr<MemoryCgroup> make(const std::filesystem::path& dir,
                                            const char* limit_file, const char* usage_file,
                                            std::uint64_t bytes) {
    if (::mkdir(dir.c_str(), 0755) != 0) return nullptr;
    std::unique_ptr<MemoryCgroup> group(new MemoryCgroup(dir, limit_file, usage_file));
    if (!write_value(dir / limit_file, std::to_string(bytes))) return nullptr;
    return group;
  }

  std::filesystem::path dir_;
  std::filesystem::path limit_file_;
  std::string usage_file_;
};

// A process that takes an exclusive lock (flock) on every one of `files` that it can open, as
// `user` when given, and keeps them until it is killed (as the Child does when it goes away).
// Its standard error names each file it locked, a line each, then says "ready".
inline Child hold_locks(const std::vector<std::filesystem::path>& files,
                        std::optional<std::pair<uid_t, gid_t>> user = std::nullopt) {
  const int out_fd = ::memfd_create("stdout", MFD_CLOEXEC);
  const int err_fd = ::memfd_create("stderr", MFD_CLOEXEC);
  EXPECT_GE(out_fd, 0);
  EXPECT_GE(err_fd, 0);
  // Made before the fork: the child only makes system calls.
  std::vector<std::string> names;
  for (const std::filesystem::path& file : files) names.push_back(file.string());
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (user && !norvo::testing::become_user(user->first, user->second)) ::_exit(126);
    for (const std::string& name : names) {
      int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
      if (fd < 0) fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      (void)!::write(err_fd, name.data(), name.size());
      (void)!::write(err_fd, "\n", 1);
    }
    (void)!::write(err_fd, "ready\n", 6);
    for (;;) ::pause();
  }
  EXPECT_GT(pid, 0);
  return Child(pid, out_fd, err_fd);
}

}  // namespace norvobackup::cli::e2e
