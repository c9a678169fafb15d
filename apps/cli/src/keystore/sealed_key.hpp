// The sealed ruleset-signing key file: an Ed25519 seed encrypted under a key derived from a
// passphrase (Argon2id, then HKDF-SHA-256), with the derivation's salt and the public key. The
// ruleset-signing key is never stored in clear and is unrelated to the manifest-signing key of
// the state file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/json/codec.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/envelope.hpp"
#include "norvocore/crypto/sign.hpp"

namespace norvobackup::cli {

// The derivation settings, fixed: the file does not record them.
inline constexpr std::uint32_t kKdfMemoryKib = 19456;
inline constexpr std::uint32_t kKdfPasses = 2;
inline constexpr std::uint32_t kKdfLanes = 1;
inline constexpr std::size_t kKdfSaltBytes = 16;
inline constexpr std::string_view kWrapKeyInfo = "norvobackup/ruleset-signing-key-wrap/v1";
inline constexpr std::string_view kWrapKeyDerivationFailed =
    "signing-key wrap key derivation failed";
inline constexpr std::string_view kUnlockFailed =
    "could not unlock the ruleset-signing key — wrong passphrase, or a corrupted/tampered key "
    "file";

using Key32 = norvo::SecretArray<32>;

// The associated data of every sealed key envelope: "product:norvobackup" then
// "purpose:ruleset-signing-key".
std::vector<std::string> sealed_key_context();

// The 32-byte passphrase key: Argon2id v0x13 with the fixed settings over the passphrase bytes
// as given and `salt`. Failure: "passphrase key derivation failed: {}" with the library's words.
norvo::Result<Key32, std::string> derive_passphrase_key(std::span<const std::uint8_t> passphrase,
                                                        std::span<const std::uint8_t> salt);

// The 32-byte wrap key: HKDF-SHA-256 of the passphrase key, no salt, the fixed info text.
// Failure: "signing-key wrap key derivation failed".
norvo::Result<Key32, std::string> derive_wrap_key(const Key32& passphrase_key);

struct SealedSigningKeyFile {
  std::string kdf_salt_hex;
  norvocore::EncryptedEnvelope sealed_key;
  std::string pubkey_hex;

  // The name this document goes by in parse failures.
  static constexpr std::string_view document_type_name =
      "zirirariduvudu::keystore::SealedSigningKeyFile";
  // The file is written for its owner alone (mode 0600).
  static constexpr bool document_owner_only = true;

  // Seals `key`'s seed under `passphrase` with a fresh 16-byte salt. Writes no file.
  static norvo::Result<SealedSigningKeyFile, std::string> seal(
      const norvocore::SigningKey& key, std::span<const std::uint8_t> passphrase,
      const norvocore::Timestamp& now);

  // The signing key sealed in this record. Every envelope failure gives the one unlock
  // message, so a wrong passphrase and a damaged file are not told apart. `pubkey_hex` is not
  // read. Every derived key and the opened seed are wiped on every path.
  norvo::Result<norvocore::SigningKey, std::string> unseal(std::span<const std::uint8_t> passphrase,
                                                           const norvocore::Timestamp& now) const;

  static constexpr std::string_view json_name = "SealedSigningKeyFile";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("kdf_salt_hex", &SealedSigningKeyFile::kdf_salt_hex),
        norvo::json::field("sealed_key", &SealedSigningKeyFile::sealed_key),
        norvo::json::field("pubkey_hex", &SealedSigningKeyFile::pubkey_hex),
    };
  }
  friend bool operator==(const SealedSigningKeyFile&, const SealedSigningKeyFile&) = default;
};

}  // namespace norvobackup::cli
