// The encrypted envelope: one XChaCha20-Poly1305 ciphertext with the header that says how it
// was made (format version, envelope id, algorithm, key id, creation and optional expiry time,
// context labels). The header's canonical JSON is the cipher's associated data, so changing any
// header member, the nonce or a ciphertext bit makes the envelope fail to open. The key is never
// part of the envelope.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "norvo/base/enum_table.hpp"
#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/error/error.hpp"

namespace norvocore {

enum class AeadAlgorithm : std::uint8_t { XChaCha20Poly1305 };

constexpr auto enum_rows(AeadAlgorithm) {
  return std::array{
      norvo::EnumRow<AeadAlgorithm>{AeadAlgorithm::XChaCha20Poly1305, "xchacha20-poly1305",
                                    "xchacha20-poly1305", "XChaCha20Poly1305"},
  };
}

struct EncryptedEnvelope {
  static constexpr std::uint16_t kFormatVersion = 1;
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 24;
  static constexpr std::size_t kTagBytes = 16;
  using Key = std::span<const std::uint8_t, kKeyBytes>;

  std::uint16_t format_version = kFormatVersion;
  EnvelopeId envelope_id;
  AeadAlgorithm algorithm = AeadAlgorithm::XChaCha20Poly1305;
  KeyId key_id;
  Timestamp created_at;
  std::optional<Timestamp> expires_at;
  std::vector<std::string> associated_data;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;  // encrypted bytes followed by the 16-byte tag

  // Seals `plaintext` under `key` with a fresh envelope id and nonce; `labels` become the
  // envelope's associated_data. The plaintext stays the caller's; the working copy of the key
  // is wiped on every path. Refusals: the canonicalisation error of the header, or
  // CoreError::Encryption.
  static norvo::Result<EncryptedEnvelope, CoreError> seal(std::span<const std::uint8_t> plaintext,
                                                          Key key, const KeyId& key_id,
                                                          const Timestamp& created_at,
                                                          const std::optional<Timestamp>& expires_at,
                                                          std::vector<std::string> labels);

  // Opens the envelope. Checks, in order: format version (UnsupportedVersion), labels equal to
  // `expected_labels` byte for byte (Validation), expiry against `now` (EnvelopeExpired), nonce
  // length, then authenticated decryption (Decryption). The plaintext is returned in a wiping
  // buffer; the envelope is not changed.
  static norvo::Result<norvo::SecretBytes, CoreError> open(
      const EncryptedEnvelope& envelope, Key key, const Timestamp& now,
      std::span<const std::string> expected_labels);

  friend bool operator==(const EncryptedEnvelope&, const EncryptedEnvelope&) = default;
};

}  // namespace norvocore
