/*
 * Trims white space and lower-cases texts by decoding UTF-8 one character at a time and looking
 * each code point up in generated tables: sorted ranges for Cased, Case_Ignorable and White_Space,
 * and sorted pairs for simple lower-case mappings. to_lower treats U+0130 and capital sigma
 * itself, since their lower forms are not one code point for one code point.
 */
#include "norvo/text/case.hpp"

#include <algorithm>
#include <span>

#include "case_tables.hpp"
#include "norvo/text/utf8.hpp"

namespace norvo::text {
namespace {

using internal::CodeRange;

// upper_bound finds the first range starting after c, so c is inside only if the range just before
// reaches it. Example: ranges 09–0D and 20–20 with c = 0B point at the second range; the first
// ends at 0D, so true.
bool in_ranges(std::span<const CodeRange> ranges, char32_t c) noexcept {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

char32_t simple_lower(char32_t c) noexcept {
  // ASCII skips the table: only A to Z change, by adding 0x20.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  const auto pairs = internal::kLowerPairs;
  const auto it =
      std::lower_bound(pairs.begin(), pairs.end(), c,
                       [](const internal::CasePair& p, char32_t v) { return p.from < v; });
  return (it != pairs.end() && it->from == c) ? it->to : c;
}

bool is_cased(char32_t c) noexcept { return in_ranges(internal::kCasedRanges, c); }
bool is_case_ignorable(char32_t c) noexcept { return in_ranges(internal::kCaseIgnorableRanges, c); }

// Capital sigma at `pos` (its length `len`) ends a word: a cased character stands before it
// and none after it, case-ignorable characters skipped on both sides.
bool is_final_sigma(std::string_view text, std::size_t pos, std::size_t len) noexcept {
  // The last character before `pos` that is not case-ignorable decides.
  bool cased_before = false;
  for (std::size_t i = 0; i < pos;) {
    const Utf8Char ch = decode_utf8(text, i);
    // An ill-formed sequence is neither cased nor ignorable, so it resets the word.
    if (!ch.code_point) {
      cased_before = false;
    } else if (!is_case_ignorable(*ch.code_point)) {
      cased_before = is_cased(*ch.code_point);
    }
    i += ch.length;
  }
  if (!cased_before) return false;
  for (std::size_t j = pos + len; j < text.size();) {
    const Utf8Char ch = decode_utf8(text, j);
    // Ill-formed bytes after the sigma end the word, so the sigma is final.
    if (!ch.code_point) return true;
    if (is_case_ignorable(*ch.code_point)) {
      j += ch.length;
      continue;
    }
    return !is_cased(*ch.code_point);
  }
  return true;
}

}  // namespace

bool is_white_space(char32_t c) noexcept { return in_ranges(internal::kWhiteSpaceRanges, c); }

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char ch = decode_utf8(text, begin);
    // Ill-formed UTF-8 is not white space and stops the leading trim.
    if (!ch.code_point || !is_white_space(*ch.code_point)) break;
    begin += ch.length;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const Utf8Char ch = decode_utf8(text, i);
    i += ch.length;
    // end follows the last character that is not white space, so trailing white space drops out in
    // one forward pass; for " ab " begin is 1 and end is 3, giving "ab".
    if (!ch.code_point || !is_white_space(*ch.code_point)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8(text, i);
    if (!ch.code_point) {
      // Ill-formed bytes are copied as they came, one maximal subpart at a time.
      out.append(text.substr(i, ch.length));
    } else if (*ch.code_point == 0x130) {
      out += 'i';
      append_utf8(out, 0x307);
    } else if (*ch.code_point == 0x3A3) {
      // U+03C2 is the final small sigma, U+03C3 the ordinary one.
      append_utf8(out, is_final_sigma(text, i, ch.length) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(*ch.code_point));
    }
    i += ch.length;
  }
  return out;
}

}  // namespace norvo::text
