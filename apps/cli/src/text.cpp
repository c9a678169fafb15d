/*
 * Decodes UTF-8 strictly, turning each ill-formed stretch into one U+FFFD, and builds display
 * helpers on that decoding: a validity check, a lossy re-encoding, a quoted and escaped form, and
 * a Jaro similarity that picks the closest of several candidate words. decode_at is the only
 * decoder. code_points runs it across a string, and the public functions consume its output,
 * re-encoding through append_utf8. Comparisons work on code points, not bytes, so a multi-byte
 * character counts once in a similarity score.
 */
#include "internal/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace norvobackup::cli::internal {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  std::optional<char32_t> code_point;  // none: an ill-formed sequence
  std::size_t length;                  // bytes consumed: the sequence, or its maximal subpart
};

// Decodes the sequence at `pos`. An ill-formed sequence consumes its longest well-formed prefix
// (at least one byte), so each such prefix becomes one U+FFFD in lossy display.
Decoded decode_at(std::string_view s, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  // An ASCII byte is its own code point and consumes one byte.
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // Lead bytes C0, C1 and F5 to FF fall through to the one-byte failure below, as do stray
  // continuation bytes 80 to BF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {std::nullopt, 1};
  }
  // Only the first continuation byte has the narrowed range; from the second on it is 80..BF. A
  // failure at offset k consumes k bytes: E2 82 41 fails at k=2, so E2 82 becomes one U+FFFD and
  // 41 then decodes as 'A'. E0 80 fails at k=1, so E0 alone becomes U+FFFD and 80 is decoded on
  // its own next.
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the string is ill-formed and consumes only the bytes that
    // are there.
    if (pos + k >= s.size()) return {std::nullopt, k};
    const std::uint8_t b = byte(pos + k);
    if (b < lo || b > hi) return {std::nullopt, k};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, need + 1};
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  // Each byte yields at most one code point, so this reserve is never outgrown.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    out.push_back(d.code_point.value_or(kReplacement));
    pos += d.length;
  }
  return out;
}

// Here it only receives values from code_points: scalar values up to U+10FFFF, or U+FFFD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    // Stops at the first ill-formed sequence; an empty string is valid.
    if (!d.code_point) return false;
    pos += d.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t cp : code_points(bytes)) append_utf8(out, cp);
  return out;
}

std::string quoted(std::string_view bytes) {
  std::string out = "\"";
  for (char32_t cp : code_points(bytes)) {
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = code_points(a_text);
  const std::vector<char32_t> b = code_points(b_text);
  // Two empty strings match fully; when exactly one is empty, nothing matches.
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The window is half the longer length minus one, never below zero. For "abc" against "abd", 3/2
  // is 1, so the window is 0 and each a[i] is compared with b[i] alone. 'a' and 'b' match, so m=2
  // with no transpositions, and the score is (2/3+2/3+2/2)/3 ≈ 0.78.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> b_matched(b.size(), false);
  std::vector<char32_t> a_matches;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(i + window + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      // Each position of b is taken by at most one character of a: the first free equal one in the
      // window.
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
  // Pairs the matched positions of b, in order, with a's matches in order; each unequal pair
  // counts as half a transposition.
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (!b_matched[j]) continue;
    if (a_matches[k] != b[j]) ++half_transpositions;
    ++k;
  }
  const double m = static_cast<double>(a_matches.size());
  const double t = static_cast<double>(half_transpositions) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) /
         3.0;
}

std::optional<std::string_view> closest_match(std::string_view typed,
                                              std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  // A candidate must score strictly above 0.7; on equal scores the earlier candidate stays.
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
