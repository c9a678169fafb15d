// The operating system's random source, the only one the system draws identifiers and key
// material from. A failing source ends the process: nothing is ever made from weaker randomness.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace norvocore {

// Fills `out` from getrandom(2). On failure writes `failure_prefix`, the system's description
// of the fault and a newline to standard error and ends the process with status 1.
void fill_random_or_exit(std::span<std::uint8_t> out, std::string_view failure_prefix) noexcept;

// Failure prefixes: minting identifiers, and drawing key material, nonces and salts.
inline constexpr std::string_view kUuidRandomFailure = "could not retrieve random bytes for uuid: ";
inline constexpr std::string_view kKeyRandomFailure = "Error: ";

}  // namespace norvocore
