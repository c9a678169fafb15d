#include "norvocore/crypto/envelope.hpp"

#include <sodium.h>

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

norvo::Result<EncryptedEnvelope, CoreError> EncryptedEnvelope::seal(
    std::span<const std::uint8_t> plaintext, Key key, const KeyId& key_id,
    const Timestamp& created_at, const std::optional<Timestamp>& expires_at,
    std::vector<std::string> labels) {
  ensure_sodium();
  EncryptedEnvelope envelope;
  envelope.format_version = kFormatVersion;
  envelope.envelope_id = EnvelopeId::create();
  envelope.algorithm = AeadAlgorithm::XChaCha20Poly1305;
  envelope.key_id = key_id;
  envelope.created_at = created_at;
  envelope.expires_at = expires_at;
  envelope.associated_data = std::move(labels);
  envelope.nonce.resize(kNonceBytes);
  fill_random_or_exit(envelope.nonce, kKeyRandomFailure);

  NORVO_ASSIGN_OR_RETURN(
      const std::string aad,
      envelope_aad(EnvelopeHeader{kFormatVersion, envelope.envelope_id, envelope.algorithm,
                                  envelope.key_id, envelope.created_at, envelope.expires_at,
                                  envelope.associated_data}));

  if (plaintext.size() >= kMaxMessageBytes) return norvo::fail(CoreError::encryption());
  envelope.ciphertext.resize(plaintext.size() + kTagBytes);
  int rc = 0;
  {
    // The working copy of the key is wiped when it goes out of scope, on every path.
    const norvo::SecretArray<kKeyBytes> working_key(key);
    unsigned long long written = 0;
    rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        envelope.ciphertext.data(), &written, plaintext.data(), plaintext.size(), as_uchar(aad),
        aad.size(), nullptr, envelope.nonce.data(), working_key.expose().data());
  }
  if (rc != 0) return norvo::fail(CoreError::encryption());
  return envelope;
}

norvo::Result<norvo::SecretBytes, CoreError> EncryptedEnvelope::open(
    const EncryptedEnvelope& envelope, Key key, const Timestamp& now,
    std::span<const std::string> expected_labels) {
  ensure_sodium();
  if (envelope.format_version != kFormatVersion) {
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
  if (envelope.nonce.size() != kNonceBytes) return norvo::fail(CoreError::decryption());

  NORVO_ASSIGN_OR_RETURN(
      const std::string aad,
      envelope_aad(EnvelopeHeader{kFormatVersion, envelope.envelope_id, envelope.algorithm,
                                  envelope.key_id, envelope.created_at, envelope.expires_at,
                                  envelope.associated_data}));

  const std::size_t size = envelope.ciphertext.size();
  if (size < kTagBytes || size - kTagBytes >= kMaxMessageBytes) {
    return norvo::fail(CoreError::decryption());
  }
  norvo::SecretBytes plaintext(size - kTagBytes);
  int rc = 0;
  {
    const norvo::SecretArray<kKeyBytes> working_key(key);
    unsigned long long written = 0;
    rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plaintext.expose_mut().data(), &written, nullptr, envelope.ciphertext.data(), size,
        as_uchar(aad), aad.size(), envelope.nonce.data(), working_key.expose().data());
  }
  // On failure the partial plaintext is wiped as its buffer is released.
  if (rc != 0) return norvo::fail(CoreError::decryption());
  return plaintext;
}

}  // namespace norvocore
