// The program as the operating system starts it: the process is made safe to hold keys in, the
// arguments are parsed where they lie and the secrets among them overwritten, and standard
// output is a stream whose failures are seen.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <new>
#include <string_view>
#include <vector>

#include "app/entry.hpp"
#include "norvo/os/descriptor_stream.hpp"
#include "norvobackup/cli/cli.hpp"
#include "norvobackup/cli/parse.hpp"

#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace norvobackup::cli {
namespace {

// What every run needs before it holds a key or writes a byte.
void harden_process() noexcept {
  // A write past the file-size limit then fails with EFBIG, and a write into a pipe whose reader
  // has gone with EPIPE, as errors the command handles, instead of killing the process between
  // the creation of a temporary file holding both keys and its removal, or between printing a
  // report and saving what it reports.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  (void)std::signal(SIGPIPE, SIG_IGN);

  // The process holds the master key and the manifest-signing seed for its whole life: no core
  // file may copy them to disk. Not dumpable also means that other processes of the same user
  // can neither trace this one nor read its memory or environment under /proc.
#if defined(__linux__)
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  struct rlimit core {};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    (void)::setrlimit(RLIMIT_CORE, &core);
  }

  // A standard descriptor that was closed when the program started is opened on /dev/null,
  // read-only: the files the command opens never take its number (so no report line lands in a
  // state or object file), and a write to it still fails (EBADF), as it would have.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", O_RDONLY);
      if (opened >= 0 && opened != fd) (void)::close(opened);
    }
  }
}

// Under an address-space limit (`ulimit -v`), every thread takes its memory from the one arena of
// the allocator. Each arena of its own would reserve 64 MiB of address space at a thread's first
// allocation, which the memory budgets (norvo::os::process_memory_cap) cannot foresee: the
// objects and files they allowed would then fail to fit. Without such a limit, reserved address
// space costs nothing and each thread keeps an arena of its own. (The commands that hold memory
// by the budget also give large blocks back to the system where a limit binds:
// commands/memory_hold.hpp.)
void fit_allocator_to_address_space_limit() noexcept {
#if defined(__GLIBC__)
  struct rlimit address_space {};
  if (::getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
    (void)::mallopt(M_ARENA_MAX, 1);
  }
#endif
}

// Overwrites each secret value in the argument vector itself, so that `ps` and
// /proc/<pid>/cmdline, which other users can read, show 'x' in its place from now on. The
// parsed command holds its own copy in a wiping buffer.
void hide_secrets(char** argv, const std::vector<SecretArgument>& secrets) noexcept {
  for (const SecretArgument& secret : secrets) {
    std::memset(argv[secret.index] + secret.offset, 'x', secret.size);
  }
}

// Said without allocating: there may be no memory left to say it with.
void report_out_of_memory() noexcept {
  static constexpr std::string_view kMessage = "error: out of memory\n";
  (void)!::write(STDERR_FILENO, kMessage.data(), kMessage.size());
}

}  // namespace

int process_main(int argc, char** argv) {
  harden_process();
  fit_allocator_to_address_space_limit();
  // The last resort: the readers refuse what cannot be held with their own messages, but any
  // allocation can fail. Unwinding removes temporary files and releases the state lock.
  try {
    // Views of the argument vector's own storage: no copy of a secret is made before the one in
    // its wiping buffer.
    const std::vector<std::string_view> args(argv, argv + argc);
    std::vector<SecretArgument> secrets;
    const ParseOutcome outcome = parse(args, Environment::from_process(), &secrets);
    hide_secrets(argv, secrets);

    norvo::os::DescriptorStreamBuf out_buffer(
        STDOUT_FILENO, norvo::os::DescriptorStreamBuf::buffering_for(STDOUT_FILENO));
    std::ostream out(&out_buffer);
    return answer(outcome, out, std::cerr);
  } catch (const std::bad_alloc&) {
    report_out_of_memory();
    return 1;
  }
}

}  // namespace norvobackup::cli
