// Ed25519 signing (RFC 8032, pure Ed25519): signatures with their hex text form, signing keys
// made from a 32-byte seed, verifying keys made from 32 bytes of compressed public key, and
// verification of bytes. Records are signed over their canonical JSON (sign_canonical).
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "norvo/base/byte_view.hpp"
#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"
#include "norvocore/crypto/canonical.hpp"
#include "norvocore/error/error.hpp"

namespace norvocore {

// A 64-byte Ed25519 signature: the encoded point R followed by the scalar S.
class Signature {
 public:
  static constexpr std::size_t kBytes = 64;
  using Bytes = std::array<std::uint8_t, kBytes>;

  // All zero bytes; exists so records can be built and read in place.
  constexpr Signature() noexcept : bytes_{} {}
  constexpr explicit Signature(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // Parses exactly 128 hexadecimal digits of either case. Refusal: CoreError::Validation.
  static norvo::Result<Signature, CoreError> from_hex(std::string_view text);
  // The 128 lower-case hexadecimal digits.
  std::string to_hex() const;

  const Bytes& bytes() const noexcept { return bytes_; }

  // JSON: a string holding the hex text, read as a string first and parsed afterwards; a
  // refused text reads as the CoreError's message.
  static constexpr std::string_view json_expected = "a string";
  static constexpr bool json_checked_after_read = true;
  static norvo::Result<Signature, std::string> from_json_text(std::string_view text);
  void append_json_text(std::string& out) const;

  friend bool operator==(const Signature&, const Signature&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Signature& s) { return os << s.to_hex(); }

 private:
  Bytes bytes_;
};

// An Ed25519 public key, checked to be a curve point when it is made.
class VerifyingKey {
 public:
  static constexpr std::size_t kBytes = 32;
  using Bytes = std::array<std::uint8_t, kBytes>;

  // Refuses 32 bytes that are not the encoding of a curve point with CoreError::Validation
  // "invalid ed25519 public key: signature error: Cannot decompress Edwards point". Memory
  // running out is thrown as std::bad_alloc, never taken for a refusal.
  static norvo::Result<VerifyingKey, CoreError> from_bytes(
      std::span<const std::uint8_t, kBytes> bytes);

  const Bytes& to_bytes() const noexcept { return bytes_; }

  // RFC 8032 verification (S below the group order, [S]B - [k]A encoding to R); small-order
  // keys and R values are not refused on that account. Any failure is
  // CoreError::SignatureVerification without detail; memory running out while the signature is
  // checked is thrown as std::bad_alloc instead, as no verdict was reached.
  norvo::Result<void, CoreError> verify_bytes(std::span<const std::uint8_t> message,
                                              const Signature& signature) const;

  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

 private:
  friend class SigningKey;
  explicit VerifyingKey(const Bytes& bytes) noexcept : bytes_(bytes) {}
  Bytes bytes_;
};

// An Ed25519 signing key: its 32-byte seed (kept in a wiping buffer) and the public key
// derived from it.
class SigningKey {
 public:
  static constexpr std::size_t kSeedBytes = 32;

  // The key of `seed`. Fails only when memory runs out (std::bad_alloc).
  static SigningKey from_bytes(std::span<const std::uint8_t, kSeedBytes> seed);
  // A key whose seed comes from the operating system's random source; if that fails the
  // process ends with "Error: {}".
  static SigningKey generate();

  // The seed, for storing the key.
  const norvo::SecretArray<kSeedBytes>& seed() const noexcept { return seed_; }
  VerifyingKey verifying_key() const { return verifying_key_; }

  // Deterministic pure Ed25519 signature over `message`. Memory running out is thrown as
  // std::bad_alloc.
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey(const norvo::SecretArray<kSeedBytes>& seed, const VerifyingKey& vk)
      : seed_(seed), verifying_key_(vk) {}
  norvo::SecretArray<kSeedBytes> seed_;
  VerifyingKey verifying_key_;
};

// The signature over the canonical bytes of `record`, or the canonicalisation error.
template <class T>
norvo::Result<Signature, CoreError> sign_canonical(const SigningKey& key, const T& record) {
  NORVO_ASSIGN_OR_RETURN(const std::string bytes, canonical_bytes(record));
  return key.sign(norvo::byte_view(bytes));
}

}  // namespace norvocore
