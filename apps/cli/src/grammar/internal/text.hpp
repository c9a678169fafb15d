// Text helpers of the command line: the quoted form of a value in messages, and the similarity
// measure behind "did you mean" hints.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvobackup::cli::internal {

// The quoted form of a value in a message: between double quotes, with '"' and '\' escaped and
// control characters written \t, \r, \n, \0 or \u{..}; ill-formed UTF-8 shown as U+FFFD. Keeps
// terminal control sequences typed on the command line out of the report.
std::string quoted(std::string_view bytes);

// The Jaro similarity of two texts, from 0 (nothing in common) to 1 (equal), over code points.
double jaro(std::string_view a, std::string_view b);

// The candidate most similar to `typed` when its similarity exceeds 0.7 (the first of equals).
std::optional<std::string_view> closest_match(std::string_view typed,
                                              std::span<const std::string_view> candidates);

}  // namespace norvobackup::cli::internal
