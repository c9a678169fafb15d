// Unicode white space and lower-casing of whole texts, for the few inputs that are normalised
// before they are checked (a public key typed with blanks around it or in upper case).
#pragma once

#include <string>
#include <string_view>

namespace norvo::text {

// Whether `c` has the Unicode property White_Space.
bool is_white_space(char32_t c) noexcept;

// `text` without its leading and trailing Unicode white space. Ill-formed UTF-8 is never white
// space, so it stops the trimming.
std::string_view trim_white_space(std::string_view text) noexcept;

// The full Unicode lower-case form of `text`: each character's lower-case mapping, U+0130 as
// "i" followed by U+0307, and capital sigma as final sigma at the end of a word (after a cased
// letter and not before one, case-ignorable characters skipped). Ill-formed bytes are copied
// unchanged.
std::string to_lower(std::string_view text);

}  // namespace norvo::text
