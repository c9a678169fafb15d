#include "norvocore/crypto/hash.hpp"

#include <blake3.h>
#include <sodium.h>

#include "internal/hex.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/text/debug_str.hpp"

namespace norvocore {
namespace {

// BLAKE3 picks its SIMD back end the first time it compresses anything and keeps the choice in a
// plain global, so two threads hashing for the first time at once would race on it. Every BLAKE3
// entry point below calls this first: one hash of nothing runs inside the initialisation of a
// function-local static, which the language runs exactly once and completes before any other
// caller gets past it, so the choice is made on one thread and seen by all the others. Later
// calls cost one load and a branch.
void detect_blake3_features_once() noexcept {
  static const bool detected = [] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return true;
  }();
  static_cast<void>(detected);
}

}  // namespace

norvo::Result<ContentHash, CoreError> ContentHash::from_str(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return norvo::fail(CoreError::validation("content hash must be 'algorithm:hex', got " +
                                             norvo::text::debug_str(text)));
  }
  const std::string_view name = text.substr(0, colon);
  const std::string_view hex = text.substr(colon + 1);
  const auto algorithm = norvo::from_file_name<HashAlgorithm>(name);
  if (!algorithm) return norvo::fail(CoreError::unknown_algorithm(std::string(name)));
  if (hex.size() != 2 * kDigestBytes) {
    return norvo::fail(CoreError::validation("content hash digest must be 64 hex characters, got " +
                                             std::to_string(hex.size())));
  }
  Digest digest{};
  NORVO_TRY(internal::read_hex_pairs(hex, digest, "content hash digest is not ASCII",
                                     "invalid hex in content hash: "));
  return ContentHash(*algorithm, digest);
}

std::string ContentHash::to_hex() const {
  std::string out;
  out.reserve(2 * kDigestBytes);
  internal::append_hex(out, digest_);
  return out;
}

std::string ContentHash::to_string() const {
  std::string out;
  append_json_text(out);
  return out;
}

void ContentHash::append_json_text(std::string& out) const {
  out += norvo::file_name(algorithm_);
  out += ':';
  internal::append_hex(out, digest_);
}

norvo::Result<ContentHash, std::string> ContentHash::from_json_text(std::string_view text) {
  auto h = from_str(text);
  if (!h) return norvo::fail(h.error().message());
  return *h;
}

bool ContentHash::ct_eq(const ContentHash& other) const noexcept {
  if (algorithm_ != other.algorithm_) return false;
  return norvo::constant_time_equal(digest_, other.digest_);
}

ContentHash blake3_hash(std::span<const std::uint8_t> bytes) noexcept {
  detect_blake3_features_once();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  ContentHash::Digest digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return ContentHash(HashAlgorithm::Blake3, digest);
}

ContentHash sha256(std::span<const std::uint8_t> bytes) noexcept {
  ContentHash::Digest digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return ContentHash(HashAlgorithm::Sha256, digest);
}

struct ContentHasher::State {
  blake3_hasher blake3;
  crypto_hash_sha256_state sha256;
};

ContentHasher::ContentHasher(HashAlgorithm algorithm)
    : algorithm_(algorithm), state_(std::make_unique<State>()) {
  switch (algorithm_) {
    case HashAlgorithm::Blake3:
      detect_blake3_features_once();
      blake3_hasher_init(&state_->blake3);
      break;
    case HashAlgorithm::Sha256:
      crypto_hash_sha256_init(&state_->sha256);
      break;
  }
}

ContentHasher::~ContentHasher() = default;

void ContentHasher::update(std::span<const std::uint8_t> bytes) noexcept {
  switch (algorithm_) {
    case HashAlgorithm::Blake3:
      blake3_hasher_update(&state_->blake3, bytes.data(), bytes.size());
      break;
    case HashAlgorithm::Sha256:
      crypto_hash_sha256_update(&state_->sha256, bytes.data(), bytes.size());
      break;
  }
}

ContentHash ContentHasher::finish() noexcept {
  ContentHash::Digest digest{};
  switch (algorithm_) {
    case HashAlgorithm::Blake3:
      blake3_hasher_finalize(&state_->blake3, digest.data(), digest.size());
      break;
    case HashAlgorithm::Sha256:
      crypto_hash_sha256_final(&state_->sha256, digest.data());
      break;
  }
  return ContentHash(algorithm_, digest);
}

}  // namespace norvocore
