// A library preloaded into a program under test (LD_PRELOAD) that makes one of its allocations
// fail, so that a test can see how the program meets memory running out at every point of a
// run. It stands in front of the C library's allocation functions (operator new comes through
// malloc) and counts the allocations made from the moment main is called: what the loader and
// the static constructors allocate before that is not counted, as a program cannot answer for
// a failure before it runs. Driven by the environment:
//
//   NORVO_FAIL_ALLOC_AT=N       the Nth allocation counted (from 1) fails, as the C library's
//                               functions fail: a null pointer and errno ENOMEM
//   NORVO_FAIL_ALLOC_SITE=S     with AT: the Nth allocation made from the call site S (see
//                               NORVO_FAIL_ALLOC_SITES) fails instead, wherever it falls among the
//                               others (allocations on threads interleave differently from run
//                               to run, those of one site far less)
//   NORVO_FAIL_ALLOC_SKIP=K     with SITE: the first K allocations counted are known not to be
//                               the site's Nth and are not looked at (reading a call stack costs
//                               far more than the allocation)
//   NORVO_FAIL_ALLOC_ONWARD=1   and every allocation counted after it fails too
//   NORVO_FAIL_ALLOC_REPORT=F   the number of allocations counted is written to the file F when
//                               the process exits
//   NORVO_FAIL_ALLOC_SITES=F    the call site of each allocation counted, in order, is written
//                               to the file F when the process exits, one a line: a number naming
//                               the innermost return address of its call stack that lies in the
//                               program itself (past the C and C++ libraries' own frames: the
//                               call in the program's code that led to the allocation), as an
//                               offset into the program, so that it is the same in every run,
//                               and whether it is made on the main thread
//   NORVO_FAIL_ALLOC_TRACE=1    the failing allocation's call stack goes to standard error (for
//                               a person looking into one failure; it adds to the output)
//
// It allocates nothing itself: the C library's own entry points do the work, and every
// allocation that is not made to fail goes straight to them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>
#include <unwind.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

// How many of the program's own return addresses, innermost first, make a call site.
enum { kSiteFrames = 1 };
// The most allocations whose sites a run records.
enum { kMaxRecorded = 1 << 20 };

static atomic_bool counting;
static atomic_ulong counted;
static atomic_ulong site_counted;
static unsigned long fail_at;  // 0: none fails
static uint64_t fail_site;     // with fail_at: the site whose allocations are counted instead
static int by_site;
static unsigned long skip;
static int fail_onward;
static int trace;
static const char* report_path;
static const char* sites_path;
static uint64_t sites[kMaxRecorded];

// The address ranges of the program's own code, read once before main.
enum { kMaxSegments = 16 };
static uintptr_t program_base;
static uintptr_t segment_begin[kMaxSegments];
static uintptr_t segment_end[kMaxSegments];
static int segment_count;

static int note_program(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  // The program comes first.
  program_base = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum && segment_count < kMaxSegments; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    segment_begin[segment_count] = info->dlpi_addr + ph->p_vaddr;
    segment_end[segment_count] = segment_begin[segment_count] + ph->p_memsz;
    ++segment_count;
  }
  return 1;
}

static int in_program(uintptr_t at) {
  for (int i = 0; i < segment_count; ++i) {
    if (at >= segment_begin[i] && at < segment_end[i]) return 1;
  }
  return 0;
}

static uint64_t mix(uint64_t hash, uint64_t word) {
  for (int b = 0; b < 8; ++b) {  // FNV-1a
    hash ^= (word >> (8 * b)) & 0xFF;
    hash *= 1099511628211ull;
  }
  return hash;
}

struct SiteWalk {
  uint64_t hash;
  int taken;
};

static _Unwind_Reason_Code note_frame(struct _Unwind_Context* context, void* data) {
  struct SiteWalk* walk = data;
  const uintptr_t at = (uintptr_t)_Unwind_GetIP(context);
  if (in_program(at)) {
    walk->hash = mix(walk->hash, at - program_base);
    if (++walk->taken == kSiteFrames) return _URC_END_OF_STACK;
  }
  return _URC_NO_REASON;
}

// Set while this thread reads its call stack: what the unwinder allocates meanwhile is its own.
static __thread int reading_stack;

// The call site of the allocation being made. The stack is walked only as far as the site's
// frames.
static uint64_t site_of_stack(void) {
  reading_stack = 1;
  struct SiteWalk walk = {mix(1469598103934665603ull, gettid() == getpid()), 0};
  _Unwind_Backtrace(note_frame, &walk);
  reading_stack = 0;
  return walk.hash;
}

// The decimal number of `text`; 0 when it is missing or not a number.
static uint64_t number(const char* text) {
  uint64_t n = 0;
  if (text == NULL) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) n = n * 10 + (uint64_t)(*text - '0');
  return *text == '\0' ? n : 0;
}

static void say_where(void) {
  static __thread int tracing;
  if (tracing) return;
  tracing = 1;
  void* frames[48];
  static const char kHead[] = "fail_alloc: this allocation fails:\n";
  (void)!write(STDERR_FILENO, kHead, sizeof kHead - 1);
  backtrace_symbols_fd(frames, backtrace(frames, 48), STDERR_FILENO);
  tracing = 0;
}

// Counts an allocation; whether it is to fail (errno is then ENOMEM).
static int fails(void) {
  if (!atomic_load_explicit(&counting, memory_order_relaxed) || reading_stack) return 0;
  const unsigned long n = atomic_fetch_add_explicit(&counted, 1, memory_order_relaxed) + 1;
  if (sites_path != NULL && n <= kMaxRecorded) sites[n - 1] = site_of_stack();
  unsigned long nth = n;
  if (by_site) {
    const unsigned long made = atomic_load_explicit(&site_counted, memory_order_relaxed);
    if (made >= fail_at) {
      nth = made + 1;  // the site's Nth is made: every allocation from here on comes after it
    } else if (n <= skip) {
      return 0;
    } else if (site_of_stack() != fail_site) {
      return 0;
    } else {
      nth = atomic_fetch_add_explicit(&site_counted, 1, memory_order_relaxed) + 1;
    }
  }
  if (fail_at == 0 || nth < fail_at || (nth > fail_at && !fail_onward)) return 0;
  if (trace && nth == fail_at) say_where();
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return fails() ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return fails() ? NULL : __libc_calloc(count, size); }

void* realloc(void* old, size_t size) {
  // A realloc to nothing frees and allocates nothing.
  if (old != NULL && size == 0) return __libc_realloc(old, size);
  return fails() ? NULL : __libc_realloc(old, size);
}

void* reallocarray(void* old, size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return NULL;
  }
  return realloc(old, total);
}

void* memalign(size_t alignment, size_t size) {
  return fails() ? NULL : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (fails()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) { return fails() ? NULL : __libc_valloc(size); }

void* pvalloc(size_t size) { return fails() ? NULL : __libc_pvalloc(size); }

// Appends `n` in decimal and a line feed to `text` at `at`; returns the new end.
static size_t put_line(char* text, size_t at, uint64_t n) {
  char digits[24];
  size_t k = 0;
  do {
    digits[k++] = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (k > 0) text[at++] = digits[--k];
  text[at++] = '\n';
  return at;
}

// Writes what was asked for to the report files, without allocating.
__attribute__((destructor)) static void report_at_exit(void) {
  atomic_store(&counting, 0);
  char text[4096];
  if (report_path != NULL) {
    const int fd = open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, text, put_line(text, 0, atomic_load(&counted)));
      (void)close(fd);
    }
  }
  if (sites_path != NULL) {
    const int fd = open(sites_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unsigned long n = atomic_load(&counted);
      if (n > kMaxRecorded) n = kMaxRecorded;
      size_t used = 0;
      for (unsigned long i = 0; i < n; ++i) {
        if (used > sizeof text - 32) {
          (void)!write(fd, text, used);
          used = 0;
        }
        used = put_line(text, used, sites[i]);
      }
      (void)!write(fd, text, used);
      (void)close(fd);
    }
  }
}

typedef int (*Main)(int, char**, char**);
static Main program_main;

static int counted_main(int argc, char** argv, char** envp) {
  atomic_store(&counting, 1);
  return program_main(argc, argv, envp);
}

// The C library's start of a program, which calls main: main is wrapped so that counting starts
// when it is called.
int __libc_start_main(Main main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  typedef int (*Start)(Main, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);
  const Start start = (Start)dlsym(RTLD_NEXT, "__libc_start_main");
  fail_at = number(getenv("NORVO_FAIL_ALLOC_AT"));
  fail_site = number(getenv("NORVO_FAIL_ALLOC_SITE"));
  by_site = fail_site != 0;
  skip = number(getenv("NORVO_FAIL_ALLOC_SKIP"));
  fail_onward = number(getenv("NORVO_FAIL_ALLOC_ONWARD")) != 0;
  trace = number(getenv("NORVO_FAIL_ALLOC_TRACE")) != 0;
  report_path = getenv("NORVO_FAIL_ALLOC_REPORT");
  sites_path = getenv("NORVO_FAIL_ALLOC_SITES");
  if (trace || by_site || sites_path != NULL) {
    // The first call loads the unwinder, which allocates: done before anything is counted.
    void* frame[1];
    (void)backtrace(frame, 1);
    dl_iterate_phdr(note_program, NULL);
  }
  program_main = main;
  return start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}
