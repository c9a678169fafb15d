// A library preloaded into a program under test (LD_PRELOAD) that makes the flush of a directory
// fail as a failing disk would (errno EIO), so that a test can see what the program tells when
// the one step left after a file is renamed into place fails. It stands in front of the C
// library's fsync and fdatasync and touches only directories; files flush as usual. Driven by
// the environment:
//
//   NORVO_FAIL_DIRECTORY_FLUSH=1  every flush of a directory fails
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Fails the flush of `fd` when it is a directory and failing is asked for; else the C library's
// own `name` flushes it.
static int flush(const char* name, int fd) {
  const char* wanted = getenv("NORVO_FAIL_DIRECTORY_FLUSH");
  struct stat st;
  if (wanted != NULL && strcmp(wanted, "1") == 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
  return real(fd);
}

int fsync(int fd) { return flush("fsync", fd); }

int fdatasync(int fd) { return flush("fdatasync", fd); }
