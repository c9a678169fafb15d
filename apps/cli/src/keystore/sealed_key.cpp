/*
 * Seals a signing key's seed under a passphrase and opens it again. Both directions run the same
 * chain: the salt feeds Argon2id for the passphrase key, HKDF-SHA-256 turns that into the wrap
 * key, and the wrap key encrypts or opens the envelope with the same two-string context. seal
 * draws a fresh random salt and stores it as hex. unseal decodes that hex back to bytes before
 * deriving, so the salt string is the only per-file derivation input.
 */
#include "keystore/sealed_key.hpp"

#include <fmt/format.h>

#include "common/hex.hpp"
#include "keystore/kdf.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/text/debug_str.hpp"
#include "norvo/text/utf8.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/random.hpp"

namespace norvobackup::cli {
namespace {

// Accepts both letter cases, so hex written in upper case still decodes; any other character gives
// -1.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The salt bytes of `kdf_salt_hex`: any even length, each two-byte piece on its own.
norvo::Result<std::vector<std::uint8_t>, std::string> decode_salt(std::string_view text) {
  // Odd lengths are refused up front, so every piece below has exactly two characters. Empty text
  // gives an empty salt, which Argon2id later rejects as too short.
  if (text.size() % 2 != 0) return norvo::fail(fmt::format("invalid hex length: {}", text.size()));
  std::vector<std::uint8_t> salt;
  salt.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view piece = text.substr(i, 2);
    // A piece that splits a multi-byte UTF-8 character fails here rather than as an invalid hex
    // byte.
    if (!norvo::text::is_valid_utf8(piece)) return norvo::fail(std::string("salt is not ASCII"));
    const int hi = hex_digit(piece[0]);
    const int lo = hex_digit(piece[1]);
    if (hi < 0 || lo < 0) {
      return norvo::fail(fmt::format("invalid hex byte: {}", norvo::text::debug_str(piece)));
    }
    // For example, "a3" gives hi 10 and lo 3, so 10*16+3 = 163.
    salt.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return salt;
}

}  // namespace

std::vector<std::string> sealed_key_context() {
  // seal and unseal both take the context from here, so the envelope opens only with this exact
  // pair in this order.
  return {"product:norvobackup", "purpose:ruleset-signing-key"};
}

norvo::Result<Key32, std::string> derive_passphrase_key(std::span<const std::uint8_t> passphrase,
                                                        std::span<const std::uint8_t> salt) {
  Key32 key;
  auto derived = kdf::argon2id({kKdfMemoryKib, kKdfPasses, kKdfLanes}, passphrase, salt, {}, {},
                               key.expose_mut());
  if (!derived) {
    return norvo::fail(fmt::format("passphrase key derivation failed: {}", derived.error()));
  }
  return key;
}

norvo::Result<Key32, std::string> derive_wrap_key(const Key32& passphrase_key) {
  Key32 wrap_key;
  // The empty salt makes HKDF use 32 zero bytes as its salt.
  if (!kdf::hkdf_sha256({}, passphrase_key.expose(), norvo::byte_view(kWrapKeyInfo),
                        wrap_key.expose_mut())) {
    return norvo::fail(std::string(kWrapKeyDerivationFailed));
  }
  return wrap_key;
}

norvo::Result<SealedSigningKeyFile, std::string> SealedSigningKeyFile::seal(
    const norvocore::SigningKey& key, std::span<const std::uint8_t> passphrase,
    const norvocore::Timestamp& now) {
  std::array<std::uint8_t, kKdfSaltBytes> salt{};
  norvocore::fill_random_or_exit(salt, "could not retrieve random bytes for the key salt: ");
  // Both keys live in wiping arrays, so every exit below clears them.
  NORVO_ASSIGN_OR_RETURN(const Key32 passphrase_key, derive_passphrase_key(passphrase, salt));
  NORVO_ASSIGN_OR_RETURN(const Key32 wrap_key, derive_wrap_key(passphrase_key));
  auto envelope = norvocore::EncryptedEnvelope::seal(key.seed().expose(), wrap_key.expose(),
                                                     norvocore::KeyId::create(), now, std::nullopt,
                                                     sealed_key_context());
  if (!envelope) return norvo::fail(envelope.error().message());
  // The salt is stored as hex, which decode_salt in unseal reverses; the public key is stored
  // alongside it.
  return SealedSigningKeyFile{hex_encode(salt), std::move(*envelope),
                              hex_encode(key.verifying_key().to_bytes())};
}

norvo::Result<norvocore::SigningKey, std::string> SealedSigningKeyFile::unseal(
    std::span<const std::uint8_t> passphrase, const norvocore::Timestamp& now) const {
  NORVO_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> salt, decode_salt(kdf_salt_hex));
  NORVO_ASSIGN_OR_RETURN(const Key32 passphrase_key, derive_passphrase_key(passphrase, salt));
  NORVO_ASSIGN_OR_RETURN(const Key32 wrap_key, derive_wrap_key(passphrase_key));
  const std::vector<std::string> context = sealed_key_context();
  auto plaintext = norvocore::EncryptedEnvelope::open(sealed_key, wrap_key.expose(), now, context);
  // Every open failure maps to one message, so a wrong passphrase cannot be told from a damaged
  // file.
  if (!plaintext) return norvo::fail(std::string(kUnlockFailed));
  // The opened seed is a wiping buffer: wiped here on both exits, and its whole block again
  // when it is released.
  if (plaintext->size() != norvocore::SigningKey::kSeedBytes) {
    plaintext->wipe();
    return norvo::fail(std::string("corrupt signing key material"));
  }
  // The size check above makes the fixed-size first() span valid.
  norvocore::SigningKey key = norvocore::SigningKey::from_bytes(
      plaintext->expose().first<norvocore::SigningKey::kSeedBytes>());
  plaintext->wipe();
  return key;
}

}  // namespace norvobackup::cli
