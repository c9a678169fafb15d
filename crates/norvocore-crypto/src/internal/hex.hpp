// Hex digit pairs of digests and signatures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "norvo/base/result.hpp"
#include "norvocore/error/error.hpp"

namespace norvocore::internal {

// Appends two lower-case hex digits per byte.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

// Reads `text` (exactly twice out.size() bytes) as pairs of hex digits from the left. The first
// faulty pair stops the read: a pair that is not well-formed UTF-8 on its own is refused with
// CoreError::Validation `not_ascii`, any other non-hex pair with `invalid_prefix` followed by
// the pair quoted in debug form.
norvo::Result<void, CoreError> read_hex_pairs(std::string_view text, std::span<std::uint8_t> out,
                                              std::string_view not_ascii,
                                              std::string_view invalid_prefix);

}  // namespace norvocore::internal
