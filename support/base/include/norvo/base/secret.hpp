// Buffers for key material and plaintext: their memory is wiped before it is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "norvo/base/allocator.hpp"
#include "norvo/base/byte_view.hpp"

namespace norvo {

// Overwrites `n` bytes at `p` with zeros in a way the optimiser cannot remove.
void secure_wipe(void* p, std::size_t n) noexcept;

// Constant-time equality of two byte ranges of the same length; false when lengths differ
// (the length itself is not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Blocks at least this large are offered to the system for huge pages (prefer_huge_pages).
inline constexpr std::size_t kHugePageHintBytes = std::size_t{8} << 20;

// Asks the system to back the whole 2 MiB-aligned stretches of a fresh block of `n` bytes at `p`
// with huge pages where it can (madvise MADV_HUGEPAGE where it exists): a buffer of hundreds of
// MiB filled by one read or one cipher pass then costs a few hundred page faults instead of tens
// of thousands, which on a virtual machine was most of the time of reading a large file. A hint
// only: nothing changes where the system has no such pages.
void prefer_huge_pages(void* p, std::size_t n) noexcept;

namespace internal {

// Allocator whose deallocate wipes the whole block first. Used by SecretBytes. Elements added
// without a value (resize) are left uninitialised rather than zeroed (DefaultInitConstruct).
template <class T>
struct WipingAllocator : DefaultInitConstruct {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(std::size_t n) {
    T* p = static_cast<T*>(::operator new(n * sizeof(T)));
    if (n * sizeof(T) >= kHugePageHintBytes) prefer_huge_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace internal

// A byte vector in memory that is wiped whenever it is released (every reallocation and the
// final release wipe the whole old block). For bytes that were secret in the same buffer:
// sealing and opening work in place, so a ciphertext occupies the block its plaintext did.
// resize() leaves new bytes uninitialised.
using WipedBytes = std::vector<std::uint8_t, internal::WipingAllocator<std::uint8_t>>;

// Growable secret bytes (plaintext, unwrapped keys). Every reallocation and the final release
// wipe the old block. Note that clear()/resize() do not wipe: call wipe() for that.
class SecretBytes {
 public:
  using Storage = WipedBytes;

  SecretBytes() = default;
  // `n` zero bytes.
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> b) : bytes_(b.begin(), b.end()) {}
  // Takes over a wiping buffer.
  explicit SecretBytes(Storage&& bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  // The block released on assignment or destruction is wiped whole by the allocator.
  SecretBytes& operator=(SecretBytes&& other) noexcept = default;
  ~SecretBytes() = default;

  // The one searchable way to reach the raw bytes.
  std::span<const std::uint8_t> expose() const noexcept { return bytes_; }
  std::span<std::uint8_t> expose_mut() noexcept { return bytes_; }
  Storage& storage() noexcept { return bytes_; }

  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

  // Zeroes the contents (size unchanged).
  void wipe() noexcept {
    if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
  }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return constant_time_equal(a.expose(), b.expose());
  }

 private:
  Storage bytes_;
};

// Fixed-size secret (keys, seeds); wiped when destroyed or overwritten by a move.
template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t kSize = N;
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> b) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = b[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  std::span<const std::uint8_t, N> expose() const noexcept { return bytes_; }
  std::span<std::uint8_t, N> expose_mut() noexcept { return bytes_; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
    return constant_time_equal(a.expose(), b.expose());
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// Secret text (a key in hex, a passphrase): the characters live in a wiping buffer, never in a
// std::string whose short-string buffer would escape the allocator. The one searchable way to
// reach the characters is `expose()`; there is no stream operator.
class SecretString {
 public:
  using Storage = std::vector<char, internal::WipingAllocator<char>>;

  SecretString() = default;
  explicit SecretString(std::string_view text) : chars_(text.begin(), text.end()) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      chars_ = std::move(other.chars_);
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view expose() const noexcept { return {chars_.data(), chars_.size()}; }

  std::size_t size() const noexcept { return chars_.size(); }
  bool empty() const noexcept { return chars_.empty(); }

  // Zeroes the characters (size unchanged).
  void wipe() noexcept {
    if (!chars_.empty()) secure_wipe(chars_.data(), chars_.size());
  }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return constant_time_equal(byte_view(a.expose()), byte_view(b.expose()));
  }

 private:
  Storage chars_;
};

}  // namespace norvo
