// Canonical JSON: the one byte form of a record that is signed, hashed or bound into encryption
// as associated data. Compact JSON with object keys in byte order, integers as the only
// numbers, and a small fixed composition of accented Latin letters in every text (values and
// keys alike). Canonical bytes are never stored or parsed: verifiers rebuild them from the
// record they have read.
#pragma once

#include <string>
#include <string_view>

namespace norvocore {

// The normalised copy of `text` used for every text value and key: each base letter of the
// composition table directly followed by one of its listed combining marks (U+0300 grave,
// U+0301 acute, U+0302 circumflex, U+0303 tilde, U+0308 diaeresis, U+030A ring above,
// U+030C caron) becomes the one precomposed letter; everything else is copied unchanged.
std::string normalize_text(std::string_view text);

// Appends one JSON string literal of `text` in the canonical escaping: \b \t \n \f \r, \" and
// \\, \u00xx (lower-case hex) for the other characters below U+0020, everything else as is.
void write_escaped_str(std::string_view text, std::string& out);

}  // namespace norvocore
