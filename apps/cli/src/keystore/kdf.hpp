// The two key-derivation functions behind the sealed ruleset-signing key: Argon2id (RFC 9106,
// version 0x13) through libargon2 and HKDF-SHA-256 (RFC 5869) over libsodium's HMAC-SHA-256,
// which allocates nothing. The sealed key file uses each with fixed settings (sealed_key.hpp);
// the general forms here are what the published test vectors exercise.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "norvo/base/result.hpp"

namespace norvobackup::cli::kdf {

struct Argon2idParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
};

// Argon2id of `password` and `salt` (with the optional secret value and associated data) into
// `out`. A failure leaves `out` zeroed and is described in the library's words, lower case
// ("salt is too short" for a salt under 8 bytes).
norvo::Result<void, std::string> argon2id(const Argon2idParams& params,
                                          std::span<const std::uint8_t> password,
                                          std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> secret,
                                          std::span<const std::uint8_t> associated_data,
                                          std::span<std::uint8_t> out);

// HKDF-SHA-256: extract with `salt` (empty means no salt, which RFC 5869 defines as 32 zero
// bytes), then expand with `info` into `out`. Only an `out` longer than RFC 5869 allows (255
// blocks of 32 bytes) fails: then `out` is zeroed and false returned.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept;

}  // namespace norvobackup::cli::kdf
