// The encrypted envelope and the signed envelope.
//
// The encrypted envelope: one XChaCha20-Poly1305 ciphertext with the header that says how it
// was made (format version, envelope id, algorithm, key id, creation and optional expiry time,
// context labels). The header's canonical JSON is the cipher's associated data, so changing any
// header member, the nonce or a ciphertext bit makes the envelope fail to open. The key is never
// part of the envelope.
//
// The signed envelope: a payload record in the clear with a header and an Ed25519 signature
// over the canonical JSON of everything but the signature. Whoever holds the public key can
// check that neither payload nor header changed, that the envelope was made for the expected
// context, and that it has not expired.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvo/base/enum_table.hpp"
#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/json/codec.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/canonical.hpp"
#include "norvocore/crypto/hash.hpp"
#include "norvocore/crypto/sign.hpp"
#include "norvocore/error/error.hpp"

namespace norvocore {

enum class AeadAlgorithm : std::uint8_t { XChaCha20Poly1305 };

constexpr auto enum_rows(AeadAlgorithm) {
  return std::array{
      norvo::EnumRow<AeadAlgorithm>{AeadAlgorithm::XChaCha20Poly1305, "xchacha20-poly1305",
                                    "xchacha20-poly1305", "XChaCha20Poly1305"},
  };
}

// A borrowed view of the seven authenticated members of an encrypted envelope (everything but
// the nonce and the ciphertext). Never stored.
struct EnvelopeHeader {
  std::uint16_t format_version;
  const EnvelopeId& envelope_id;
  AeadAlgorithm algorithm;
  const KeyId& key_id;
  const Timestamp& created_at;
  const std::optional<Timestamp>& expires_at;
  std::span<const std::string> associated_data;
};

// The associated data of the cipher: the canonical JSON of the header as an object with all
// seven members (an absent expiry as null, the labels always as an array). The labels enter it
// in their normalised (composed) form. Refusal: the canonicalisation error.
norvo::Result<std::string, CoreError> envelope_aad(const EnvelopeHeader& header);

struct EncryptedEnvelope {
  static constexpr std::uint16_t kFormatVersion = 1;
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 24;
  static constexpr std::size_t kTagBytes = 16;
  using Key = std::span<const std::uint8_t, kKeyBytes>;
  // The randomness of one new envelope, for callers that draw it together with other random
  // bytes: 16 bytes that become the envelope id (a version-4 UUID), then the nonce.
  static constexpr std::size_t kFreshBytes = Uuid::kBytes + kNonceBytes;
  using Fresh = std::span<const std::uint8_t, kFreshBytes>;

  std::uint16_t format_version = kFormatVersion;
  EnvelopeId envelope_id;
  AeadAlgorithm algorithm = AeadAlgorithm::XChaCha20Poly1305;
  KeyId key_id;
  Timestamp created_at;
  std::optional<Timestamp> expires_at;
  std::vector<std::string> associated_data;
  std::vector<std::uint8_t> nonce;
  // Encrypted bytes followed by the 16-byte tag, in wiping memory: sealing and opening in place
  // turn a plaintext buffer into this one and back.
  norvo::WipedBytes ciphertext;

  // Seals `plaintext` under `key` with a fresh envelope id and nonce; `labels` become the
  // envelope's associated_data. The plaintext and the key stay the caller's: the key is read
  // where it lies, never copied. Refusals: the canonicalisation error of the header, or
  // CoreError::Encryption.
  static norvo::Result<EncryptedEnvelope, CoreError> seal(
      std::span<const std::uint8_t> plaintext, Key key, const KeyId& key_id,
      const Timestamp& created_at, const std::optional<Timestamp>& expires_at,
      std::vector<std::string> labels);
  // The same, the envelope id and nonce made of `fresh` (random bytes the caller drew), and a
  // large plaintext encrypted on up to `threads` threads, the caller's among them (the
  // ciphertext is the same whatever the count; see norvocore/crypto/aead.hpp).
  static norvo::Result<EncryptedEnvelope, CoreError> seal(
      std::span<const std::uint8_t> plaintext, Key key, const KeyId& key_id,
      const Timestamp& created_at, const std::optional<Timestamp>& expires_at,
      std::vector<std::string> labels, Fresh fresh, std::size_t threads = 1);

  // The same, sealing in place: the plaintext's own buffer becomes the ciphertext (with the
  // tag appended, so room for kTagBytes more bytes avoids a copy), and no second buffer of its
  // size is made. The plaintext is gone afterwards, also when sealing is refused.
  static norvo::Result<EncryptedEnvelope, CoreError> seal_in_place(
      norvo::SecretBytes plaintext, Key key, const KeyId& key_id, const Timestamp& created_at,
      const std::optional<Timestamp>& expires_at, std::vector<std::string> labels);
  static norvo::Result<EncryptedEnvelope, CoreError> seal_in_place(
      norvo::SecretBytes plaintext, Key key, const KeyId& key_id, const Timestamp& created_at,
      const std::optional<Timestamp>& expires_at, std::vector<std::string> labels, Fresh fresh,
      std::size_t threads = 1);

  // Opens the envelope. Checks, in order: format version (UnsupportedVersion), labels equal to
  // `expected_labels` byte for byte (Validation), expiry against `now` (EnvelopeExpired), nonce
  // length, then authenticated decryption (Decryption): the whole ciphertext is authenticated
  // before any of it is decrypted, a large one then on up to `threads` threads. The plaintext is
  // returned in a wiping buffer; the envelope is not changed.
  static norvo::Result<norvo::SecretBytes, CoreError> open(
      const EncryptedEnvelope& envelope, Key key, const Timestamp& now,
      std::span<const std::string> expected_labels, std::size_t threads = 1);

  // The same checks and result, opening in place: the envelope's ciphertext buffer becomes the
  // plaintext, and no second buffer of its size is made. The envelope is consumed either way.
  static norvo::Result<norvo::SecretBytes, CoreError> open_in_place(
      EncryptedEnvelope envelope, Key key, const Timestamp& now,
      std::span<const std::string> expected_labels, std::size_t threads = 1);

  // JSON: one object, members in declaration order; expires_at left out when absent,
  // associated_data when empty; nonce and ciphertext as arrays of numbers.
  static constexpr std::string_view json_name = "EncryptedEnvelope";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("format_version", &EncryptedEnvelope::format_version),
        norvo::json::field("envelope_id", &EncryptedEnvelope::envelope_id),
        norvo::json::field("algorithm", &EncryptedEnvelope::algorithm),
        norvo::json::field("key_id", &EncryptedEnvelope::key_id),
        norvo::json::field("created_at", &EncryptedEnvelope::created_at),
        norvo::json::optional_field("expires_at", &EncryptedEnvelope::expires_at),
        norvo::json::optional_field("associated_data", &EncryptedEnvelope::associated_data),
        norvo::json::field("nonce", &EncryptedEnvelope::nonce),
        norvo::json::field("ciphertext", &EncryptedEnvelope::ciphertext),
    };
  }

  friend bool operator==(const EncryptedEnvelope&, const EncryptedEnvelope&) = default;
};

// A payload record signed together with its header. `Payload` must be default-constructible
// and readable and writable as JSON (norvo/json/codec.hpp); its value tree, with the members and
// omissions of its file form, is what gets signed.
template <class Payload>
struct SignedEnvelope {
  static constexpr std::uint16_t kFormatVersion = 1;

  std::uint16_t format_version = kFormatVersion;
  EnvelopeId envelope_id;
  KeyId key_id;
  Timestamp created_at;
  std::optional<Timestamp> expires_at;
  std::vector<std::string> associated_data;
  Payload payload{};
  std::optional<ContentHash> previous_hash;  // carried and signed, never looked at
  Signature signature;

  // Signs `payload` with a fresh envelope id, no expiry and no previous hash; `labels` become
  // the associated data. Refusal: the canonicalisation error of the signable view.
  static norvo::Result<SignedEnvelope, CoreError> sign(Payload payload, const KeyId& key_id,
                                                       const SigningKey& key,
                                                       const Timestamp& created_at,
                                                       std::vector<std::string> labels) {
    SignedEnvelope envelope;
    envelope.envelope_id = EnvelopeId::create();
    envelope.key_id = key_id;
    envelope.created_at = created_at;
    envelope.associated_data = std::move(labels);
    envelope.payload = std::move(payload);
    NORVO_ASSIGN_OR_RETURN(const std::string bytes, envelope.signable_bytes());
    envelope.signature = key.sign(norvo::byte_view(bytes));
    return envelope;
  }

  // Checks, in order: format version (UnsupportedVersion), labels equal to `expected_labels`
  // byte for byte (Validation), the signature over the canonical bytes rebuilt from the parsed
  // members (SignatureVerification), expiry against `now` (EnvelopeExpired; at exactly the
  // expiry instant the envelope still verifies). Changes nothing, so it can be tried with one
  // key after another.
  static norvo::Result<void, CoreError> verify(const SignedEnvelope& envelope,
                                               const VerifyingKey& key, const Timestamp& now,
                                               std::span<const std::string> expected_labels) {
    if (envelope.format_version != kFormatVersion) {
      return norvo::fail(
          CoreError::unsupported_version(std::to_string(envelope.format_version), "1", "1"));
    }
    if (!std::equal(envelope.associated_data.begin(), envelope.associated_data.end(),
                    expected_labels.begin(), expected_labels.end())) {
      return norvo::fail(
          CoreError::validation("envelope associated data does not match the expected context"));
    }
    NORVO_ASSIGN_OR_RETURN(const std::string bytes, envelope.signable_bytes());
    NORVO_TRY(key.verify_bytes(norvo::byte_view(bytes), envelope.signature));
    if (envelope.expires_at && now.is_after(*envelope.expires_at)) {
      return norvo::fail(CoreError::envelope_expired(envelope.expires_at->to_rfc3339()));
    }
    return {};
  }

  // The canonical JSON of every member but the signature, all eight written (an absent expiry
  // or previous hash as null, the labels always as an array).
  norvo::Result<std::string, CoreError> signable_bytes() const {
    using norvo::json::Value;
    Value::Array labels;
    labels.reserve(associated_data.size());
    for (const std::string& label : associated_data) labels.emplace_back(label);
    Value::Object object;
    object.emplace("format_version", Value(format_version));
    object.emplace("envelope_id", Value(envelope_id.to_string()));
    object.emplace("key_id", Value(key_id.to_string()));
    object.emplace("created_at", Value(created_at.to_rfc3339()));
    object.emplace("expires_at", expires_at ? Value(expires_at->to_rfc3339()) : Value(nullptr));
    object.emplace("associated_data", Value(std::move(labels)));
    object.emplace("payload", norvo::json::to_value(payload));
    object.emplace("previous_hash",
                   previous_hash ? Value(previous_hash->to_string()) : Value(nullptr));
    return canonical_bytes_of_value(Value(std::move(object)));
  }

  // JSON: one object, members in declaration order; expires_at and previous_hash left out when
  // absent, associated_data when empty.
  static constexpr std::string_view json_name = "SignedEnvelope";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("format_version", &SignedEnvelope::format_version),
        norvo::json::field("envelope_id", &SignedEnvelope::envelope_id),
        norvo::json::field("key_id", &SignedEnvelope::key_id),
        norvo::json::field("created_at", &SignedEnvelope::created_at),
        norvo::json::optional_field("expires_at", &SignedEnvelope::expires_at),
        norvo::json::optional_field("associated_data", &SignedEnvelope::associated_data),
        norvo::json::field("payload", &SignedEnvelope::payload),
        norvo::json::optional_field("previous_hash", &SignedEnvelope::previous_hash),
        norvo::json::field("signature", &SignedEnvelope::signature),
    };
  }

  friend bool operator==(const SignedEnvelope&, const SignedEnvelope&) = default;
};

}  // namespace norvocore
