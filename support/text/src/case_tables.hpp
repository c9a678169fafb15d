// Tables for lower-casing and white space, generated from the Unicode character database
// (case_tables.cpp).
#pragma once

#include <span>

#include "unicode_tables.hpp"

namespace norvo::text::internal {

struct CasePair {
  char32_t from;
  char32_t to;
};

// Sorted by `from`: each code point whose simple lower-case mapping is another code point.
extern const std::span<const CasePair> kLowerPairs;
// Sorted, disjoint, inclusive ranges of the properties Cased, Case_Ignorable and White_Space.
extern const std::span<const CodeRange> kCasedRanges;
extern const std::span<const CodeRange> kCaseIgnorableRanges;
extern const std::span<const CodeRange> kWhiteSpaceRanges;

}  // namespace norvo::text::internal
