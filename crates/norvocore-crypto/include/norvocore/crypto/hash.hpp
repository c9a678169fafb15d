// Content hashes: an algorithm tag plus a 32-byte digest, written "algorithm:hex". The system
// produces BLAKE3 digests; SHA-256 serves only to check a recorded hash that names it. Compare
// hashes for security decisions with ct_eq, which takes the same time wherever they differ.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "norvo/base/enum_table.hpp"
#include "norvo/base/result.hpp"
#include "norvocore/error/error.hpp"

namespace norvocore {

enum class HashAlgorithm : std::uint8_t { Blake3, Sha256 };

constexpr auto enum_rows(HashAlgorithm) {
  return std::array{
      norvo::EnumRow<HashAlgorithm>{HashAlgorithm::Blake3, "blake3", "blake3", "blake3"},
      norvo::EnumRow<HashAlgorithm>{HashAlgorithm::Sha256, "sha256", "sha256", "sha256"},
  };
}

class ContentHash {
 public:
  static constexpr std::size_t kDigestBytes = 32;
  using Digest = std::array<std::uint8_t, kDigestBytes>;

  // A BLAKE3 hash of all zero bytes; exists so records can be built and read in place.
  constexpr ContentHash() noexcept : algorithm_(HashAlgorithm::Blake3), digest_{} {}
  constexpr ContentHash(HashAlgorithm algorithm, const Digest& digest) noexcept
      : algorithm_(algorithm), digest_(digest) {}

  // Parses "algorithm:hex" (see the checks in hash.cpp). Refusals: CoreError::Validation or
  // CoreError::UnknownAlgorithm.
  static norvo::Result<ContentHash, CoreError> from_str(std::string_view text);

  HashAlgorithm algorithm() const noexcept { return algorithm_; }
  const Digest& digest() const noexcept { return digest_; }

  // The 64 lower-case hexadecimal digits of the digest.
  std::string to_hex() const;
  // "algorithm:hex", 71 characters.
  std::string to_string() const;

  // Equality for security decisions: false when the algorithms differ, otherwise every digest
  // byte is compared with no early exit.
  bool ct_eq(const ContentHash& other) const noexcept;

  // JSON: a string holding the text form, read as a string first and parsed afterwards; a
  // refused text reads as the CoreError's message.
  static constexpr std::string_view json_expected = "a string";
  static constexpr bool json_checked_after_read = true;
  static norvo::Result<ContentHash, std::string> from_json_text(std::string_view text);
  void append_json_text(std::string& out) const;

  // Same as ct_eq.
  friend bool operator==(const ContentHash& a, const ContentHash& b) noexcept { return a.ct_eq(b); }
  friend std::ostream& operator<<(std::ostream& os, const ContentHash& h) {
    return os << h.to_string();
  }

 private:
  HashAlgorithm algorithm_;
  Digest digest_;
};

// The BLAKE3 digest (standard hash mode, 32 bytes) of `bytes`.
ContentHash blake3_hash(std::span<const std::uint8_t> bytes) noexcept;
// The SHA-256 digest of `bytes`.
ContentHash sha256(std::span<const std::uint8_t> bytes) noexcept;

// Hashes bytes handed over in pieces: finish() gives what blake3_hash or sha256 gives for all
// the pieces in order. For hashing data as it streams past, without holding it whole.
class ContentHasher {
 public:
  explicit ContentHasher(HashAlgorithm algorithm);
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void update(std::span<const std::uint8_t> bytes) noexcept;
  // The hash of everything given so far; call once, at the end.
  ContentHash finish() noexcept;

 private:
  struct State;
  HashAlgorithm algorithm_;
  std::unique_ptr<State> state_;
};

}  // namespace norvocore
