/* Runs one command as a child process and reports its wall time and peak memory, as wait4's
 * resource usage gives them, for the side-by-side comparison (scripts/compare.sh).
 *
 *   norvo_timeit [--pretouch MIB] [--chdir DIR] [--stdout FILE] -- COMMAND [ARG...]
 *
 * Prints one line on standard output: "<wall seconds> <peak resident KiB> <exit status>".
 * The command's standard output goes to FILE when given (default: unchanged); its standard
 * error is left alone.
 *
 * --pretouch MIB first runs a separate child that faults in MIB MiB of memory and frees it. On
 * virtual machines that hand memory that stays free back to the host, the first touch of such a
 * page costs a host fault; touching it just before the timed run evens that cost out between
 * tools. It runs in its own process so that its pages never count in the timed one's peak (a
 * process's peak resident size carries over across exec).
 * The runner stays small for the same reason: the timed child is forked from it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int usage(void) {
  fputs("usage: norvo_timeit [--pretouch MIB] [--chdir DIR] [--stdout FILE] -- COMMAND [ARG...]\n",
        stderr);
  return 2;
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int pretouch(size_t mib) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    size_t n = mib << 20;
    char *p = mmap(NULL, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) _exit(1);
    for (size_t i = 0; i < n; i += 4096) p[i] = 1;
    _exit(0);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
  size_t pretouch_mib = 0;
  const char *dir = NULL, *out = NULL;
  int i = 1;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      i++;
      break;
    }
    if (i + 1 >= argc) return usage();
    if (strcmp(argv[i], "--pretouch") == 0)
      pretouch_mib = strtoul(argv[++i], NULL, 10);
    else if (strcmp(argv[i], "--chdir") == 0)
      dir = argv[++i];
    else if (strcmp(argv[i], "--stdout") == 0)
      out = argv[++i];
    else
      return usage();
  }
  if (i >= argc) return usage();
  if (pretouch_mib && pretouch(pretouch_mib) != 0) {
    fputs("norvo_timeit: pretouch failed\n", stderr);
    return 2;
  }

  double t0 = now();
  pid_t pid = fork();
  if (pid < 0) {
    perror("norvo_timeit: fork");
    return 2;
  }
  if (pid == 0) {
    if (dir && chdir(dir) != 0) {
      perror("norvo_timeit: chdir");
      _exit(127);
    }
    if (out) {
      int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) {
        perror("norvo_timeit: standard output");
        _exit(127);
      }
    }
    execvp(argv[i], argv + i);
    perror("norvo_timeit: exec");
    _exit(127);
  }
  int status;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("norvo_timeit: wait4");
      return 2;
    }
  }
  double wall = now() - t0;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%.4f %ld %d\n", wall, ru.ru_maxrss, code);
  return 0;
}
