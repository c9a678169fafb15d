// Keys and seeds travel as hex text: two lower-case digits per byte, most significant half first.
#pragma once

#include <array>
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

// A key of 32 bytes from exactly 64 hex digits (either case): the text comes in a wiping buffer
// and the bytes leave in one. Checks, first failure wins: the length in bytes ("expected 64 hex
// characters (32 bytes), got {}"), then pair by pair: a pair that is not UTF-8 on its own ("key
// is not ASCII"), a pair that is not two hex digits ("invalid hex byte: {}" with the pair
// quoted). Nothing is trimmed.
norvo::Result<norvo::SecretArray<32>, std::string> decode_hex32(const norvo::SecretString& text);

// The same decoding, checks and messages for a public value (a public key) held as plain text.
norvo::Result<std::array<std::uint8_t, 32>, std::string> decode_public_hex32(std::string_view text);

}  // namespace norvobackup::cli
