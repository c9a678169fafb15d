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

static int fails_here(int fd) {
  const char* wanted = getenv("NORVO_FAIL_DIRECTORY_FLUSH");
  if (wanted == NULL || strcmp(wanted, "1") != 0) return 0;
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int fsync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (fails_here(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  if (fails_here(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
