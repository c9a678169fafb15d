/*
 * Thin wrappers over libsodium and madvise behind the secret buffer types: wiping, constant-time
 * comparison and the huge-page hint.
 */
#include "norvo/base/secret.hpp"

#include <sodium.h>
#include <sys/mman.h>

#include <cstdint>

namespace norvo {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

void prefer_huge_pages(void* p, std::size_t n) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Rounds the start up and the end down to 2 MiB: an 8 MiB block at 0x1234000 gives first
  // 0x1400000 and end 0x1A00000, so three huge pages are advised.
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + n) & ~(kHuge - 1);
  // A failure leaves the block as it was: the advice is only a hint.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace norvo
