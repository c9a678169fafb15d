// A library preloaded into a program under test (LD_PRELOAD) that stages a run whose storing
// fails part-way while the objects after the failed one are already stored, and whose undoing
// cannot remove them, so that a test can see what the program tells of the files it leaves.
// It stands in front of the C library's renameat, with which the program installs an object file
// through its directory held open, and unlink, with which it removes one, and touches only object
// files (names ending in ".norvoobj"). Driven by the environment:
//
//   NORVO_FAIL_INSTALL_LARGER=N  the rename that installs an object file from a temporary file
//                                of more than N bytes fails (errno EIO), once as many other
//                                object files as NORVO_FAIL_INSTALL_AFTER says have been
//                                installed (or 30 seconds have passed, so that a program that
//                                never gets there is not held for ever)
//   NORVO_FAIL_INSTALL_AFTER=M   that number, 0 unless given
//   NORVO_FAIL_UNLINK=1          every unlink of an object file fails (errno EPERM)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static atomic_ulong installed;

static int is_object_file(const char* path) {
  static const char kSuffix[] = ".norvoobj";
  const size_t length = strlen(path);
  const size_t suffix = sizeof kSuffix - 1;
  return length >= suffix && strcmp(path + length - suffix, kSuffix) == 0;
}

// The value of the variable `name` as a count, or -1 when it is not set.
static long long count_from(const char* name) {
  const char* text = getenv(name);
  if (text == NULL || *text == '\0') return -1;
  return strtoll(text, NULL, 10);
}

// Whether the install of the object file `to` from the temporary file `from` (in the directory
// `from_dir`) fails: once its temporary file is larger than NORVO_FAIL_INSTALL_LARGER, after the
// number of other installs NORVO_FAIL_INSTALL_AFTER asks for.
static int fails_install(int from_dir, const char* from, const char* to) {
  const long long larger = count_from("NORVO_FAIL_INSTALL_LARGER");
  if (larger < 0 || !is_object_file(to)) return 0;
  struct stat st;
  if (fstatat(from_dir, from, &st, 0) != 0 || (long long)st.st_size <= larger) return 0;
  const long long after = count_from("NORVO_FAIL_INSTALL_AFTER");
  const struct timespec pause = {.tv_sec = 0, .tv_nsec = 1000000};
  for (int waited = 0; waited < 30000 && (long long)atomic_load(&installed) < after; ++waited) {
    nanosleep(&pause, NULL);
  }
  return 1;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  if (fails_install(from_dir, from, to)) {
    errno = EIO;
    return -1;
  }
  const int result = real(from_dir, from, to_dir, to);
  if (result == 0 && is_object_file(to)) atomic_fetch_add(&installed, 1);
  return result;
}

int unlink(const char* path) {
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  if (count_from("NORVO_FAIL_UNLINK") == 1 && is_object_file(path)) {
    errno = EPERM;
    return -1;
  }
  return real(path);
}
