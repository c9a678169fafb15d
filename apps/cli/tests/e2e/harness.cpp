/*
 * Runs the program under test as a forked child, with standard output and error sent to anonymous
 * memory files, and collects its exit status and output. start() copies the test's environment
 * without the ruleset passphrase, adds options.env, builds argv, and in the child sets up streams,
 * limits, umask and user before execve. Child owns the pid and both descriptors: exited() polls
 * without blocking and caches the wait status, so wait() and the destructor never wait on an
 * already-collected pid. wait() then reads both files whole. ProgramTest::run appends --state with
 * the fixture's state path, and mask() hides values that differ between runs.
 */
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

extern char** environ;

namespace norvobackup::cli::e2e {
namespace {

// The whole content of an output file, from its start, whatever has been read of it before.
std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    // pread at offset out.size() reads from the file's start; a plain read would begin at the
    // shared offset, which the child's writes have left at the end.
    ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file; any other error ends the read with whatever was gathered.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::filesystem::path program_path() { return ZIRIRARIDUVUDU_BIN; }

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), err_fd_(other.err_fd_), status_(other.status_) {
  // -1 marks the moved-from object so its destructor neither kills a process nor closes
  // descriptors it no longer owns.
  other.pid_ = -1;
  other.out_fd_ = -1;
  other.err_fd_ = -1;
}

Child::~Child() {
  // A process that exited() saw end has been collected: its id may belong to another by now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Child::exited() {
  if (status_) return true;
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // Zero means the child is still running; an error also counts as not yet ended.
  if (got != pid_) return false;
  status_ = status;
  return true;
}

std::string Child::err_so_far() const { return read_all(err_fd_); }

Transcript Child::wait() {
  Transcript t;
  // When exited() already collected the process, the loop is skipped and the cached status used,
  // since a second waitpid on a reaped pid would fail.
  int status = status_.value_or(0);
  while (!status_ && ::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return t;
    }
  }
  // Cleared so the destructor does not kill a pid that may now belong to another process.
  pid_ = -1;
  // For example, a child ended by SIGKILL (signal 9) reports 137.
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  t.out = read_all(out_fd_);
  t.err = read_all(err_fd_);
  return t;
}

Child start(const std::vector<std::string>& args, const RunOptions& options,
            const std::filesystem::path& program) {
  // Output goes to anonymous files, read once the child has ended: no pipe can fill up.
  const int out_fd = ::memfd_create("stdout", MFD_CLOEXEC);
  const int err_fd = ::memfd_create("stderr", MFD_CLOEXEC);
  EXPECT_GE(out_fd, 0);
  EXPECT_GE(err_fd, 0);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Keeps a passphrase set in the test's own environment from reaching the child; a test passes
    // one through options.env.
    if (entry.starts_with("NORVOBACKUP_RULESET_PASSPHRASE=")) continue;
    env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit 126 marks a setup failure in the child before execve, and 127 a failed execve.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    const int stdout_fd = options.stdout_fd.value_or(out_fd);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
    // A negative stdout_fd closes descriptor 1, so the program starts with no standard output at
    // all.
    if (stdout_fd >= 0 ? ::dup2(stdout_fd, 1) < 0 : ::close(1) != 0) ::_exit(126);
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) ::_exit(126);
    }
    if (options.umask) ::umask(*options.umask);
    if (options.user) {
      const auto [uid, gid] = *options.user;
      // Done after chdir, limits and umask, which need no privileges once the user has changed.
      if (!norvo::testing::become_user(uid, gid)) ::_exit(126);
    }
    // The program is started as a shell starts it, whatever this test process ignores: what it
    // does about these signals it must do itself.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0) << "fork: " << std::strerror(errno);
  return Child(pid, out_fd, err_fd);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Transcript run_program(const std::vector<std::string>& args, const RunOptions& options) {
  return start(args, options).wait();
}

std::string mask(std::string_view text) {
  static const std::regex kUuid(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  static const std::regex kKey("\\b[0-9a-f]{64}\\b");
  static const std::regex kTime(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z");
  std::string out(text);
  out = std::regex_replace(out, kUuid, "<uuid>");
  out = std::regex_replace(out, kKey, "<key>");
  out = std::regex_replace(out, kTime, "<time>");
  return out;
}

Transcript ProgramTest::run(std::initializer_list<std::string_view> args, const RunOptions& options,
                            bool with_state) const {
  std::vector<std::string> list;
  for (std::string_view a : args) list.emplace_back(a);
  return run(list, options, with_state);
}

Transcript ProgramTest::run(const std::vector<std::string>& args, const RunOptions& options,
                            bool with_state) const {
  std::vector<std::string> list = args;
  if (with_state) {
    list.emplace_back("--state");
    list.push_back(state_path_.string());
  }
  return run_program(list, options);
}

}  // namespace norvobackup::cli::e2e
