/*
 * Fills a buffer from getrandom, looping until every byte is written and retrying calls
 * interrupted by a signal; any other failure prints the prefix and the system's description, then
 * exits.
 */
#include "norvocore/contracts/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norvocore {

void fill_random_or_exit(std::span<std::uint8_t> out, std::string_view failure_prefix) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    // A short read only advances done, and the next call asks for the remaining bytes.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      std::fprintf(stderr, "%.*s%s (os error %d)\n", static_cast<int>(failure_prefix.size()),
                   failure_prefix.data(), std::strerror(err), err);
      std::exit(1);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace norvocore
