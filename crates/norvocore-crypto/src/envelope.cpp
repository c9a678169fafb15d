#include "norvocore/crypto/envelope.hpp"

#include <array>
#include <limits>

#include "norvo/json/value.hpp"
#include "norvocore/contracts/random.hpp"
#include "norvocore/crypto/aead.hpp"
#include "norvocore/crypto/canonical.hpp"

namespace norvocore {
namespace {

using norvo::json::Value;

static_assert(EncryptedEnvelope::kKeyBytes == kAeadKeyBytes);
static_assert(EncryptedEnvelope::kNonceBytes == kAeadNonceBytes);
static_assert(EncryptedEnvelope::kTagBytes == kAeadTagBytes);

// XChaCha20's 32-bit block counter bounds one message at 64 × (2^32 − 1) bytes; the envelope
// refuses that length itself too.
constexpr std::uint64_t kMaxMessageBytes = kAeadMaxMessageBytes;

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

// The envelope's nonce, once it is known to be 24 bytes long.
AeadNonce nonce_of(const EncryptedEnvelope& envelope) {
  return AeadNonce(envelope.nonce.data(), EncryptedEnvelope::kNonceBytes);
}

norvo::Result<std::string, CoreError> aad_of(const EncryptedEnvelope& envelope) {
  return envelope_aad(EnvelopeHeader{EncryptedEnvelope::kFormatVersion, envelope.envelope_id,
                                     envelope.algorithm, envelope.key_id, envelope.created_at,
                                     envelope.expires_at, envelope.associated_data});
}

// Encrypts the `size` bytes at `in` into `out` (which may be `in`) followed by the tag, on up to
// `threads` threads. The key is used where the caller holds it, not copied: a copy would only
// be one more place to wipe. The cipher reads it once, on this thread and before writing any
// output, to derive the keys it works with (and wipes those itself); no other thread sees it and
// nothing keeps it after the call.
norvo::Result<void, CoreError> encrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t size,
                                       const std::string& aad, const EncryptedEnvelope& envelope,
                                       EncryptedEnvelope::Key key, std::size_t threads) {
  return aead_encrypt({out, size + EncryptedEnvelope::kTagBytes}, {in, size}, norvo::byte_view(aad),
                      nonce_of(envelope), key, threads);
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

// Decrypts the `size` bytes (tag included) at `in` into `out` (which may be `in`), on up to
// `threads` threads. The key is used where the caller holds it, as encrypt does.
norvo::Result<void, CoreError> decrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t size,
                                       const std::string& aad, const EncryptedEnvelope& envelope,
                                       EncryptedEnvelope::Key key, std::size_t threads) {
  return aead_decrypt({out, size - EncryptedEnvelope::kTagBytes}, {in, size}, norvo::byte_view(aad),
                      nonce_of(envelope), key, threads);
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
    std::vector<std::string> labels, Fresh fresh, std::size_t threads) {
  EncryptedEnvelope envelope =
      fresh_envelope(key_id, created_at, expires_at, std::move(labels), fresh);
  NORVO_ASSIGN_OR_RETURN(const std::string aad, aad_of(envelope));
  if (plaintext.size() >= kMaxMessageBytes) return norvo::fail(CoreError::encryption());
  envelope.ciphertext.resize(plaintext.size() + kTagBytes);
  NORVO_TRY(encrypt(envelope.ciphertext.data(), plaintext.data(), plaintext.size(), aad, envelope,
                    key, threads));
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
    const std::optional<Timestamp>& expires_at, std::vector<std::string> labels, Fresh fresh,
    std::size_t threads) {
  // Taken over at once, so that the plaintext is wiped on every path out of here.
  norvo::WipedBytes buffer = std::move(plaintext.storage());
  EncryptedEnvelope envelope =
      fresh_envelope(key_id, created_at, expires_at, std::move(labels), fresh);
  NORVO_ASSIGN_OR_RETURN(const std::string aad, aad_of(envelope));
  const std::size_t size = buffer.size();
  if (size >= kMaxMessageBytes) return norvo::fail(CoreError::encryption());
  buffer.resize(size + kTagBytes);
  NORVO_TRY(encrypt(buffer.data(), buffer.data(), size, aad, envelope, key, threads));
  envelope.ciphertext = std::move(buffer);
  return envelope;
}

norvo::Result<norvo::SecretBytes, CoreError> EncryptedEnvelope::open(
    const EncryptedEnvelope& envelope, Key key, const Timestamp& now,
    std::span<const std::string> expected_labels, std::size_t threads) {
  NORVO_ASSIGN_OR_RETURN(const std::string aad, check_openable(envelope, now, expected_labels));
  const std::size_t size = envelope.ciphertext.size();
  norvo::SecretBytes plaintext;
  plaintext.storage().resize(size - kTagBytes);
  // On failure the output holds zeros and is wiped again as its buffer is released.
  NORVO_TRY(decrypt(plaintext.expose_mut().data(), envelope.ciphertext.data(), size, aad, envelope,
                    key, threads));
  return plaintext;
}

norvo::Result<norvo::SecretBytes, CoreError> EncryptedEnvelope::open_in_place(
    EncryptedEnvelope envelope, Key key, const Timestamp& now,
    std::span<const std::string> expected_labels, std::size_t threads) {
  NORVO_ASSIGN_OR_RETURN(const std::string aad, check_openable(envelope, now, expected_labels));
  norvo::WipedBytes buffer = std::move(envelope.ciphertext);
  const std::size_t size = buffer.size();
  // A refused tag leaves the buffer cleared; it is wiped again as it is released.
  NORVO_TRY(decrypt(buffer.data(), buffer.data(), size, aad, envelope, key, threads));
  buffer.resize(size - kTagBytes);
  return norvo::SecretBytes(std::move(buffer));
}

}  // namespace norvocore
