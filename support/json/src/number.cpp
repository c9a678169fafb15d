// The number reader: integers kept exact in 64 bits, everything else decoded to the nearest
// double, and the skipping of numbers inside values nobody reads.
#include <cmath>
#include <cstdint>
#include <limits>

#include "norvo/json/reader.hpp"

namespace norvo::json {
namespace {

// Powers of ten indexed by exponent; f64_from_parts scales with one entry whenever the exponent's
// magnitude is below kPow10Count.
constexpr double kPow10[] = {
#include "pow10.inc"
};
constexpr std::size_t kPow10Count = sizeof(kPow10) / sizeof(kPow10[0]);

bool is_digit(std::uint8_t c) noexcept { return c >= '0' && c <= '9'; }

// a * 10 + b would exceed `max`.
constexpr bool overflows_u64(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // With a maximum of 18446744073709551615, kMax / 10 is 1844674407370955161 and kMax % 10 is 5,
  // so a = 1844674407370955161 overflows with b = 6 but not with b = 5.
  return a >= kMax / 10 && (a > kMax / 10 || b > kMax % 10);
}
constexpr bool overflows_i32(std::int32_t a, std::int32_t b) noexcept {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // The same test for the exponent: kMax / 10 is 214748364 and kMax % 10 is 7.
  return a >= kMax / 10 && (a > kMax / 10 || b > kMax % 10);
}

// Exponent sums are kept in 64 bits and clamped here, so a huge digit count cannot wrap when it is
// narrowed to int.
std::int32_t saturate_i32(std::int64_t v) noexcept {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

Found Number::found() const {
  switch (kind) {
    case Kind::U64:
      return Found::unsigned_integer(u);
    case Kind::I64:
      return Found::signed_integer(i);
    case Kind::F64:
      return Found::floating(f);
  }
  // Reached only for a kind outside the three enumerators.
  return Found::floating(f);
}

// ---- Numbers -----------------------------------------------------------------------------

Result<Number, Error> Reader::parse_integer(bool positive) {
  // Any minus sign has already been eaten by the caller, which passes positive = false.
  if (pos_ >= input_.size()) return fail(error(msg::kEofWhileParsingValue));
  const auto next = static_cast<std::uint8_t>(input_[pos_++]);
  if (next == '0') {
    // Only one leading zero.
    if (const auto c = peek(); c && is_digit(*c)) return fail(peek_error(msg::kInvalidNumber));
    // A lone 0 passes; "01" fails, with the position reported at the second digit.
    return parse_number_tail(positive, 0);
  }
  if (next >= '1' && next <= '9') {
    std::uint64_t significand = next - '0';
    while (true) {
      const auto c = peek();
      if (!c || !is_digit(*c)) return parse_number_tail(positive, significand);
      const std::uint64_t digit = *c - '0';
      // E.g. 18446744073709551616 keeps 1844674407370955161, since the final 6 would overflow;
      // parse_long_integer then counts that 6 as one power of ten, giving 1844674407370955161e1 as
      // a double.
      if (overflows_u64(significand, digit)) {
        NORVO_ASSIGN_OR_RETURN(double f, parse_long_integer(positive, significand));
        return Number::from_f64(f);
      }
      eat();
      significand = significand * 10 + digit;
    }
  }
  return fail(error(msg::kInvalidNumber));
}

Result<Number, Error> Reader::parse_number_tail(bool positive, std::uint64_t significand) {
  const auto c = peek();
  if (c && *c == '.') {
    NORVO_ASSIGN_OR_RETURN(double f, parse_decimal(positive, significand, 0));
    return Number::from_f64(f);
  }
  if (c && (*c == 'e' || *c == 'E')) {
    NORVO_ASSIGN_OR_RETURN(double f, parse_exponent(positive, significand, 0));
    return Number::from_f64(f);
  }
  if (positive) return Number::from_u64(significand);
  // The negation is done in unsigned arithmetic: 5 becomes -5, 2^63 becomes INT64_MIN and stays an
  // integer, 2^63 + 1 wraps to a positive value, and 0 stays 0.
  const auto neg = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  // -0 and magnitudes beyond the signed range become floats.
  if (neg >= 0) return Number::from_f64(-static_cast<double>(significand));
  return Number::from_i64(neg);
}

// Each further integer digit is dropped, not rounded in, and adds one to the exponent.
Result<double, Error> Reader::parse_long_integer(bool positive, std::uint64_t significand) {
  std::int64_t exponent = 0;
  while (true) {
    const auto c = peek();
    if (c && is_digit(*c)) {
      eat();
      ++exponent;
      continue;
    }
    if (c && *c == '.') return parse_decimal(positive, significand, saturate_i32(exponent));
    if (c && (*c == 'e' || *c == 'E')) {
      return parse_exponent(positive, significand, saturate_i32(exponent));
    }
    return f64_from_parts(positive, significand, saturate_i32(exponent));
  }
}

Result<double, Error> Reader::parse_decimal(bool positive, std::uint64_t significand,
                                            int exponent_before) {
  // Precondition: the cursor is on the point.
  eat();  // '.'
  std::int64_t exponent_after = 0;
  while (true) {
    const auto c = peek();
    if (!c || !is_digit(*c)) break;
    const std::uint64_t digit = *c - '0';
    if (overflows_u64(significand, digit)) {
      return parse_decimal_overflow(positive, significand,
                                    saturate_i32(exponent_before + exponent_after));
    }
    eat();
    significand = significand * 10 + digit;
    // Each fraction digit lowers the exponent by one, so 1.25 becomes significand 125 with
    // exponent -2.
    --exponent_after;
  }
  // A point with no digit after it, as in "1." or "1.x", is rejected; the message tells the end of
  // input apart from a wrong byte.
  if (exponent_after == 0) {
    if (peek()) return fail(peek_error(msg::kInvalidNumber));
    return fail(peek_error(msg::kEofWhileParsingValue));
  }
  const int exponent = saturate_i32(exponent_before + exponent_after);
  const auto c = peek();
  if (c && (*c == 'e' || *c == 'E')) return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

Result<double, Error> Reader::parse_decimal_overflow(bool positive, std::uint64_t significand,
                                                     int exponent) {
  // Further digits cannot change the value: skip them.
  while (true) {
    const auto c = peek();
    if (!c || !is_digit(*c)) break;
    eat();
  }
  const auto c = peek();
  if (c && (*c == 'e' || *c == 'E')) return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

Result<double, Error> Reader::parse_exponent(bool positive, std::uint64_t significand,
                                             int starting_exp) {
  // An optional sign follows, then at least one digit is required.
  eat();  // 'e' or 'E'
  bool positive_exp = true;
  if (const auto c = peek(); c && *c == '+') {
    eat();
  } else if (c && *c == '-') {
    eat();
    positive_exp = false;
  }
  if (pos_ >= input_.size()) return fail(error(msg::kEofWhileParsingValue));
  const auto next = static_cast<std::uint8_t>(input_[pos_++]);
  if (!is_digit(next)) return fail(error(msg::kInvalidNumber));
  std::int32_t exp = next - '0';
  while (true) {
    const auto c = peek();
    if (!c || !is_digit(*c)) break;
    eat();
    const std::int32_t digit = *c - '0';
    // An exponent beyond 32 bits is decided without its value.
    if (overflows_i32(exp, digit)) {
      return parse_exponent_overflow(positive, significand == 0, positive_exp);
    }
    exp = exp * 10 + digit;
  }
  const std::int64_t final_exp =
      positive_exp ? std::int64_t{starting_exp} + exp : std::int64_t{starting_exp} - exp;
  return f64_from_parts(positive, significand, saturate_i32(final_exp));
}

Result<double, Error> Reader::parse_exponent_overflow(bool positive, bool zero_significand,
                                                      bool positive_exp) {
  // A huge positive exponent with a nonzero significand is out of range; every other case (a
  // negative exponent, or a zero significand) becomes a zero carrying the number's sign.
  if (!zero_significand && positive_exp) return fail(error(msg::kNumberOutOfRange));
  while (true) {
    const auto c = peek();
    if (!c || !is_digit(*c)) break;
    eat();
  }
  return positive ? 0.0 : -0.0;
}

Result<double, Error> Reader::f64_from_parts(bool positive, std::uint64_t significand,
                                             int exponent) {
  // Significands above 2^53 may already round in this conversion, before any scaling.
  double f = static_cast<double>(significand);
  std::int64_t exp = exponent;
  while (true) {
    const std::uint64_t magnitude =
        exp < 0 ? static_cast<std::uint64_t>(-exp) : static_cast<std::uint64_t>(exp);
    if (magnitude < kPow10Count) {
      if (exp >= 0) {
        f *= kPow10[magnitude];
        // Only multiplying can overflow to infinity; dividing underflows quietly toward zero.
        if (std::isinf(f)) return fail(error(msg::kNumberOutOfRange));
      } else {
        f /= kPow10[magnitude];
      }
      break;
    }
    // A zero significand stays zero whatever the exponent, so 0e999999 is accepted.
    if (f == 0.0) break;
    if (exp >= 0) return fail(error(msg::kNumberOutOfRange));
    // Beyond the table, a negative exponent is worked off one division by 1e308 at a time, e.g.
    // -400 becomes one division and a remaining exponent of -92.
    f /= 1e308;
    exp += 308;
  }
  return positive ? f : -f;
}

Result<void, Error> Reader::ignore_integer() {
  // At the end of input the byte reads as 0, which fails as an invalid number.
  const std::uint8_t first = pos_ < input_.size() ? static_cast<std::uint8_t>(input_[pos_]) : 0;
  if (pos_ < input_.size()) ++pos_;
  if (first == '0') {
    if (const auto c = peek(); c && is_digit(*c)) return fail(peek_error(msg::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    // No value is built while skipping, so any number of digits is accepted without overflow
    // checks.
    while (true) {
      const auto c = peek();
      if (!c || !is_digit(*c)) break;
      eat();
    }
  } else {
    return fail(error(msg::kInvalidNumber));
  }
  const auto c = peek();
  if (c && *c == '.') return ignore_decimal();
  if (c && (*c == 'e' || *c == 'E')) return ignore_exponent();
  return {};
}

Result<void, Error> Reader::ignore_decimal() {
  eat();
  bool any = false;
  while (true) {
    const auto c = peek();
    if (!c || !is_digit(*c)) break;
    eat();
    any = true;
  }
  // Unlike parse_decimal, this reports kInvalidNumber even when the input ends right after the
  // point.
  if (!any) return fail(peek_error(msg::kInvalidNumber));
  const auto c = peek();
  if (c && (*c == 'e' || *c == 'E')) return ignore_exponent();
  return {};
}

Result<void, Error> Reader::ignore_exponent() {
  eat();
  if (const auto c = peek(); c && (*c == '+' || *c == '-')) eat();
  // The exponent's digits are only checked, never evaluated, so their count is unlimited.
  const std::uint8_t first = pos_ < input_.size() ? static_cast<std::uint8_t>(input_[pos_]) : 0;
  if (pos_ < input_.size()) ++pos_;
  if (!is_digit(first)) return fail(error(msg::kInvalidNumber));
  while (true) {
    const auto c = peek();
    if (!c || !is_digit(*c)) break;
    eat();
  }
  return {};
}

}  // namespace norvo::json
