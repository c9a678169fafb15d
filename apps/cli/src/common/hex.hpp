// Keys and seeds travel as hex text: two lower-case digits per byte, most significant half first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"

namespace norvobackup::cli {

// The hex text of `bytes`; empty for no bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// The same into a wiping buffer, for key material.
norvo::SecretString hex_encode_secret(std::span<const std::uint8_t> bytes);

// Exactly 64 hex digits (either case) to 32 bytes. Checks, first failure wins: the length in
// bytes ("expected 64 hex characters (32 bytes), got {}"), then pair by pair: a pair that is not
// UTF-8 on its own ("key is not ASCII"), a pair that is not two hex digits ("invalid hex byte:
// {}" with the pair quoted). Nothing is trimmed.
norvo::Result<norvo::SecretArray<32>, std::string> decode_hex32(std::string_view text);

}  // namespace norvobackup::cli
