// Code point range tables generated from the Unicode character database (unicode_tables.cpp).
#pragma once

#include <span>

namespace norvo::text::internal {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Sorted, disjoint, inclusive ranges.
extern const std::span<const CodeRange> kNotPrintableRanges;
extern const std::span<const CodeRange> kGraphemeExtendRanges;

}  // namespace norvo::text::internal
