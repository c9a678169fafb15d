/*
 * Implements the quoting of values for messages and the Jaro similarity behind hints, both working
 * on decoded code points, so a multi-byte character counts once and each ill-formed sequence
 * becomes one U+FFFD.
 */
#include "grammar/internal/text.hpp"

#include <algorithm>
#include <vector>

#include "norvo/text/debug_str.hpp"
#include "norvo/text/utf8.hpp"

namespace norvobackup::cli::internal {
namespace {

namespace text = norvo::text;

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count bounds the result's size.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const text::Utf8Char d = text::decode_utf8(s, pos);
    out.push_back(d.code_point.value_or(text::kReplacementCharacter));
    pos += d.length;
  }
  return out;
}

}  // namespace

std::string quoted(std::string_view bytes) {
  std::string out = "\"";
  for (char32_t cp : code_points(bytes)) {
    // Short escapes come first; the remaining C0 controls, DEL and the C1 range get a Unicode
    // escape; everything else, including U+FFFD from bad input, is written back as UTF-8.
    if (const std::string_view escape = text::short_escape(cp); !escape.empty()) {
      out += escape;
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      text::append_unicode_escape(out, cp);
    } else {
      text::append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = code_points(a_text);
  const std::vector<char32_t> b = code_points(b_text);
  // Two empty texts are equal; one empty text shares nothing with the other.
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Matches count only within this distance: lengths 4 and 6 give 6 / 2 - 1 = 2; lengths 1 and 1
  // give 0, so only the same position matches.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> b_matched(b.size(), false);
  std::vector<char32_t> a_matches;
  // Each character of `a` takes the first unmatched equal character of `b` inside the window;
  // `a_matches` keeps them in `a`'s order.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(i + window + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        b_matched[j] = true;
        a_matches.push_back(a[i]);
        break;
      }
    }
  }
  if (a_matches.empty()) return 0.0;
  std::size_t half_transpositions = 0;
  std::size_t k = 0;
  // Walks `b`'s matched characters in `b`'s order against `a_matches`; each position where they
  // differ is half a transposition.
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (!b_matched[j]) continue;
    if (a_matches[k] != b[j]) ++half_transpositions;
    ++k;
  }
  const double m = static_cast<double>(a_matches.size());
  const double t = static_cast<double>(half_transpositions) / 2.0;
  // "state" against "stat": window 1, all 4 of "stat" match in order, no transpositions, so (4/5 +
  // 4/4 + 4/4) / 3 ≈ 0.933.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) /
         3.0;
}

std::optional<std::string_view> closest_match(std::string_view typed,
                                              std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  // Starting at 0.7 with a strict comparison means a score must exceed it, and a later candidate
  // with an equal score never replaces an earlier one.
  double best_score = 0.7;
  for (std::string_view candidate : candidates) {
    const double score = jaro(typed, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

}  // namespace norvobackup::cli::internal
