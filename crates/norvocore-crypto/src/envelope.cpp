#include "norvocore/crypto/envelope.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <limits>

#include "norvo/json/value.hpp"
#include "norvocore/contracts/random.hpp"
#include "norvocore/crypto/canonical.hpp"

namespace norvocore {
namespace {

using norvo::json::Value;

static_assert(EncryptedEnvelope::kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(EncryptedEnvelope::kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(EncryptedEnvelope::kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

// XChaCha20's 32-bit block counter bounds one message at 64 × (2^32 − 1) bytes (exclusive).
constexpr std::uint64_t kMaxMessageBytes = 64ull * 0xFFFFFFFFull;

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

const auto* as_uchar(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool labels_match(std::span<const std::string> have, std::span<const std::string> want) {
  if (have.size() != want.size()) return false;
  for (std::size_t i = 0; i < have.size(); ++i) {
    if (have[i] != want[i]) return false;
  }
  return true;
}

}  // namespace

norvo::Result<std::string, CoreError> envelope_aad(const EnvelopeHeader& header) {
  Value::Array labels;
  labels.reserve(header.associated_data.size());
  for (const std::string& label : header.associated_data) labels.emplace_back(label);
  Value::Object object;
  object.emplace("format_version", Value(header.format_version));
  object.emplace("envelope_id", Value(header.envelope_id.to_string()));
  object.emplace("algorithm", Value(norvo::file_name(header.algorithm)));
  object.emplace("key_id", Value(header.key_id.to_string()));
  object.emplace("created_at", Value(header.created_at.to_rfc3339()));
  object.emplace("expires_at",
                 header.expires_at ? Value(header.expires_at->to_rfc3339()) : Value(nullptr));
  object.emplace("associated_data", Value(std::move(labels)));
  return canonical_bytes_of_value(Value(std::move(object)));
}

namespace {

// The randomness of one new envelope, drawn in one call.
std::array<std::uint8_t, EncryptedEnvelope::kFreshBytes> draw_fresh() {
  std::array<std::uint8_t, EncryptedEnvelope::kFreshBytes> fresh;
  fill_random_or_exit(fresh, kKeyRandomFailure);
  return fresh;
}

// An envelope with its id and nonce made of `fresh` and the given header members; no
// ciphertext yet.
EncryptedEnvelope fresh_envelope(const KeyId& key_id, const Timestamp& created_at,
                                 const std::optional<Timestamp>& expires_at,
                                 std::vector<std::string> labels, EncryptedEnvelope::Fresh fresh) {
  EncryptedEnvelope envelope;
  envelope.format_version = EncryptedEnvelope::kFormatVersion;
  envelope.envelope_id = EnvelopeId(Uuid::v4_from(fresh.first<Uuid::kBytes>()));
  envelope.algorithm = AeadAlgorithm::XChaCha20Poly1305;
  envelope.key_id = key_id;
  envelope.created_at = created_at;
  envelope.expires_at = expires_at;
  envelope.associated_data = std::move(labels);
  const auto nonce = fresh.last<EncryptedEnvelope::kNonceBytes>();
  envelope.nonce.assign(nonce.begin(), nonce.end());
  return envelope;
}

norvo::Result<std::string, CoreError> aad_of(const EncryptedEnvelope& envelope) {
  return envelope_aad(EnvelopeHeader{EncryptedEnvelope::kFormatVersion, envelope.envelope_id,
                                     envelope.algorithm, envelope.key_id, envelope.created_at,
                                     envelope.expires_at, envelope.associated_data});
}

// Encrypts the `size` bytes at `in` into `out` (which may be `in`) followed by the tag.
int encrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t size, const std::string& aad,
            const EncryptedEnvelope& envelope, EncryptedEnvelope::Key key) {
  // The working copy of the key is wiped when it goes out of scope, on every path.
  const norvo::SecretArray<EncryptedEnvelope::kKeyBytes> working_key(key);
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, in, size, as_uchar(aad),
                                                    aad.size(), nullptr, envelope.nonce.data(),
                                                    working_key.expose().data());
}

// The checks of open before decryption, in order; the associated data when they pass.
norvo::Result<std::string, CoreError> check_openable(const EncryptedEnvelope& envelope,
                                                     const Timestamp& now,
                                                     std::span<const std::string> expected_labels) {
  if (envelope.format_version != EncryptedEnvelope::kFormatVersion) {
    return norvo::fail(
        CoreError::unsupported_version(std::to_string(envelope.format_version), "1", "1"));
  }
  if (!labels_match(envelope.associated_data, expected_labels)) {
    return norvo::fail(
        CoreError::validation("envelope associated data does not match the expected context"));
  }
  if (envelope.expires_at && now.is_after(*envelope.expires_at)) {
    return norvo::fail(CoreError::envelope_expired(envelope.expires_at->to_rfc3339()));
  }
  if (envelope.nonce.size() != EncryptedEnvelope::kNonceBytes) {
    return norvo::fail(CoreError::decryption());
  }
  NORVO_ASSIGN_OR_RETURN(std::string aad, aad_of(envelope));
  const std::size_t size = envelope.ciphertext.size();
  if (size < EncryptedEnvelope::kTagBytes ||
      size - EncryptedEnvelope::kTagBytes >= kMaxMessageBytes) {
    return norvo::fail(CoreError::decryption());
  }
  return aad;
}

// Decrypts the `size` bytes (tag included) at `in` into `out` (which may be `in`).
int decrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t size, const std::string& aad,
            const EncryptedEnvelope& envelope, EncryptedEnvelope::Key key) {
  const norvo::SecretArray<EncryptedEnvelope::kKeyBytes> working_key(key);
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, in, size, as_uchar(aad),
                                                    aad.size(), envelope.nonce.data(),
                                                    working_key.expose().data());
}

}  // namespace

norvo::Result<EncryptedEnvelope, CoreError> EncryptedEnvelope::seal(
    std::span<const std::uint8_t> plaintext, Key key, const KeyId& key_id,
    const Timestamp& created_at, const std::optional<Timestamp>& expires_at,
    std::vector<std::string> labels) {
  return seal(plaintext, key, key_id, created_at, expires_at, std::move(labels), draw_fresh());
}

norvo::Result<EncryptedEnvelope, CoreError> EncryptedEnvelope::seal(
    std::span<const std::uint8_t> plaintext, Key key, const KeyId& key_id,
    const Timestamp& created_at, const std::optional<Timestamp>& expires_at,
    std::vector<std::string> labels, Fresh fresh) {
  ensure_sodium();
  EncryptedEnvelope envelope =
      fresh_envelope(key_id, created_at, expires_at, std::move(labels), fresh);
  NORVO_ASSIGN_OR_RETURN(const std::string aad, aad_of(envelope));
  if (plaintext.size() >= kMaxMessageBytes) return norvo::fail(CoreError::encryption());
  envelope.ciphertext.resize(plaintext.size() + kTagBytes);
  if (encrypt(envelope.ciphertext.data(), plaintext.data(), plaintext.size(), aad, envelope, key) !=
      0) {
    return norvo::fail(CoreError::encryption());
  }
  return envelope;
}

norvo::Result<EncryptedEnvelope, CoreError> EncryptedEnvelope::seal_in_place(
    norvo::SecretBytes plaintext, Key key, const KeyId& key_id, const Timestamp& created_at,
    const std::optional<Timestamp>& expires_at, std::vector<std::string> labels) {
  return seal_in_place(std::move(plaintext), key, key_id, created_at, expires_at, std::move(labels),
                       draw_fresh());
}

norvo::Result<EncryptedEnvelope, CoreError> EncryptedEnvelope::seal_in_place(
    norvo::SecretBytes plaintext, Key key, const KeyId& key_id, const Timestamp& created_at,
    const std::optional<Timestamp>& expires_at, std::vector<std::string> labels, Fresh fresh) {
  ensure_sodium();
  // Taken over at once, so that the plaintext is wiped on every path out of here.
  norvo::WipedBytes buffer = std::move(plaintext.storage());
  EncryptedEnvelope envelope =
      fresh_envelope(key_id, created_at, expires_at, std::move(labels), fresh);
  NORVO_ASSIGN_OR_RETURN(const std::string aad, aad_of(envelope));
  const std::size_t size = buffer.size();
  if (size >= kMaxMessageBytes) return norvo::fail(CoreError::encryption());
  buffer.resize(size + kTagBytes);
  if (encrypt(buffer.data(), buffer.data(), size, aad, envelope, key) != 0) {
    return norvo::fail(CoreError::encryption());
  }
  envelope.ciphertext = std::move(buffer);
  return envelope;
}

norvo::Result<norvo::SecretBytes, CoreError> EncryptedEnvelope::open(
    const EncryptedEnvelope& envelope, Key key, const Timestamp& now,
    std::span<const std::string> expected_labels) {
  ensure_sodium();
  NORVO_ASSIGN_OR_RETURN(const std::string aad, check_openable(envelope, now, expected_labels));
  const std::size_t size = envelope.ciphertext.size();
  norvo::SecretBytes plaintext;
  plaintext.storage().resize(size - kTagBytes);
  // On failure the partial plaintext is wiped as its buffer is released.
  if (decrypt(plaintext.expose_mut().data(), envelope.ciphertext.data(), size, aad, envelope,
              key) != 0) {
    return norvo::fail(CoreError::decryption());
  }
  return plaintext;
}

norvo::Result<norvo::SecretBytes, CoreError> EncryptedEnvelope::open_in_place(
    EncryptedEnvelope envelope, Key key, const Timestamp& now,
    std::span<const std::string> expected_labels) {
  ensure_sodium();
  NORVO_ASSIGN_OR_RETURN(const std::string aad, check_openable(envelope, now, expected_labels));
  norvo::WipedBytes buffer = std::move(envelope.ciphertext);
  const std::size_t size = buffer.size();
  // A refused tag leaves the buffer cleared; it is wiped again as it is released.
  if (decrypt(buffer.data(), buffer.data(), size, aad, envelope, key) != 0) {
    return norvo::fail(CoreError::decryption());
  }
  buffer.resize(size - kTagBytes);
  return norvo::SecretBytes(std::move(buffer));
}

}  // namespace norvocore
