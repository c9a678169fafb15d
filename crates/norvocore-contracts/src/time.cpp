/*
 * Converts between RFC 3339 text and seconds since the UNIX epoch using proleptic Gregorian day
 * arithmetic. Rfc3339Reader walks the text once with a position cursor and returns UTC seconds or
 * a fault description, which from_str wraps in a CoreError. to_rfc3339 splits the seconds into a
 * day and a time of day with floor division, so instants before 1970 land on the right day. The
 * range bounds are computed at compile time from the same day arithmetic, and
 * saturating_add_seconds clamps to them.
 */
#include "norvocore/contracts/time.hpp"

#include <time.h>

#include <optional>
#include <string>

#include "norvo/text/debug_str.hpp"

namespace norvocore {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
  // Counting years from March puts February's leap day last, so the day of year needs no leap
  // correction; January and February count in the previous year.
  y -= m <= 2 ? 1 : 0;
  // Floor division into 400-year eras of 146097 days; subtracting 399 makes negative years round
  // down, e.g. y = -1 gives era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01: for 1970-01-01, y 1969, era 4,
  // yoe 369, doy 306, doe 135080, and 4*146097+135080 = 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// Inverse of days_from_civil: shifts to the March-based era, finds the year of the era by removing
// leap days, then the month and day; e.g. z = -1 gives 1969-12-31.
constexpr Civil civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap_year(std::int64_t y) noexcept {
  // C++ remainder keeps the dividend's sign, so -4 % 4 is 0 and leap years before year 0 are found
  // too.
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr int days_in_month(std::int64_t y, int m) noexcept {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  // Division truncates toward zero; this rounds down instead, e.g. floor_div(-1, 86400) is -1
  // rather than 0, which puts the instant one second before the epoch on 1969-12-31 at 23:59:59.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The representable range: -9999-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
constexpr std::int64_t kMinSeconds = days_from_civil(-9999, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds = days_from_civil(9999, 12, 31) * kSecondsPerDay + 86399;
constexpr std::uint32_t kMaxNanos = 999'999'999;
// Pins the lower bound, so a change to days_from_civil that moves it fails to compile.
static_assert(kMinSeconds == -377705116800);

void append_2(std::string& out, std::int64_t v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// The RFC 3339 reader. Faults are described in the words of the date-time library the stored
// files were written against, checked in the same order: the shape first (component by
// component), then trailing characters, then the ranges of the values.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : s_(text) {}

  // The UTC instant in whole seconds, or the fault's description.
  norvo::Result<std::int64_t, std::string> read() {
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year)) return component("year");
    if (!literal('-')) return literal_fault();
    // Month 00 is refused as it is read; months 13 to 99 fail the range check below.
    if (!digits(2, month) || month == 0) return component("month");
    if (!literal('-')) return literal_fault();
    if (!digits(2, day)) return component("day");
    // Any single byte separates the date from the time.
    if (pos_ >= s_.size()) return component("separator");
    ++pos_;
    if (!digits(2, hour)) return component("hour");
    if (!literal(':')) return literal_fault();
    if (!digits(2, minute)) return component("minute");
    if (!literal(':')) return literal_fault();
    if (!digits(2, second)) return component("second");
    // The fraction of a second is read and dropped.
    if (literal('.')) {
      // At least one digit must follow the dot; any further digits are skipped, so precision
      // beyond nanoseconds is accepted and dropped.
      if (!is_digit()) return component("subsecond");
      while (is_digit()) ++pos_;
    }
    std::int64_t offset_seconds = 0;
    if (literal('Z') || literal('z')) {
      offset_seconds = 0;
    } else {
      if (pos_ >= s_.size() || (s_[pos_] != '+' && s_[pos_] != '-')) {
        return component("offset hour");
      }
      const bool negative = s_[pos_++] == '-';
      std::int64_t oh = 0, om = 0;
      // An offset hour above 23 is a shape fault, not a range fault, e.g. +24:00.
      if (!digits(2, oh) || oh > 23) return component("offset hour");
      if (!literal(':')) return literal_fault();
      if (!digits(2, om)) return component("offset minute");
      if (om > 59) return range("offset minute");
      // Example: +02:00 gives 7200, which is subtracted below, so 01:30+02:00 becomes 23:30 UTC on
      // the day before.
      offset_seconds = (oh * 3600 + om * 60) * (negative ? -1 : 1);
    }
    if (pos_ != s_.size()) {
      return norvo::fail(
          std::string("unexpected trailing characters; the end of input was expected"));
    }

    // A leap second stands in as the last instant before it (23:59:59, its fraction dropped),
    // and only at the end of a month in UTC.
    const bool leap_second = second == 60;
    if (leap_second) second = 59;
    if (month < 1 || month > 12) return range("month");
    // days_in_month needs a month from 1 to 12, which the line above guarantees.
    if (day < 1 || day > days_in_month(year, static_cast<int>(month))) return range("day");
    if (hour > 23) return range("hour");
    if (minute > 59) return range("minute");
    if (second > 59) return range("second");

    const std::int64_t local =
        days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    const std::int64_t utc = local - offset_seconds;
    if (leap_second) {
      // The end-of-month test uses the UTC instant: 2017-01-01T00:59:60+01:00 becomes
      // 2016-12-31T23:59:59Z, the last second of December, and is accepted.
      const std::int64_t utc_day = floor_div(utc, kSecondsPerDay);
      const Civil c = civil_from_days(utc_day);
      const bool end_of_month =
          utc - utc_day * kSecondsPerDay == 86399 && c.day == days_in_month(c.year, c.month);
      if (!end_of_month) return range("second");
    }
    // No lower check is needed: four digits give a year of at least 0, and the largest offset
    // moves the instant less than a day earlier, far above kMinSeconds.
    if (utc > kMaxSeconds) {
      return norvo::fail(std::string("the UTC instant lies after 9999-12-31T23:59:59Z"));
    }
    return utc;
  }

 private:
  bool is_digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  bool digits(int n, std::int64_t& value) {
    // On failure pos_ is left unchanged, whether fewer than n bytes remain or one of them is not a
    // digit.
    if (s_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    std::int64_t v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(n);
    value = v;
    return true;
  }

  bool literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  static norvo::Result<std::int64_t, std::string> component(std::string_view name) {
    return norvo::fail("the '" + std::string(name) + "' component could not be parsed");
  }
  static norvo::Result<std::int64_t, std::string> literal_fault() {
    return norvo::fail(std::string("a character literal was not valid"));
  }
  static norvo::Result<std::int64_t, std::string> range(std::string_view name) {
    return norvo::fail(std::string(name) + " was not in range");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Timestamp Timestamp::now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is dropped, so every Timestamp from now has a zero nanosecond field.
  return Timestamp(static_cast<std::int64_t>(ts.tv_sec), 0);
}

norvo::Result<Timestamp, CoreError> Timestamp::from_str(std::string_view text) {
  auto utc = Rfc3339Reader(text).read();
  if (!utc) {
    // The tests expect debug_str to quote the input and escape quotes and newlines inside it.
    return norvo::fail(CoreError::validation("invalid RFC 3339 timestamp " +
                                             norvo::text::debug_str(text) + ": " + utc.error()));
  }
  return Timestamp(*utc, 0);
}

std::string Timestamp::to_rfc3339() const {
  const std::int64_t days = floor_div(seconds_, kSecondsPerDay);
  const Civil c = civil_from_days(days);
  // A year before 0 cannot be written in four digits, so the raw second count is returned;
  // from_str refuses that text.
  if (c.year < 0) return std::to_string(seconds_);
  const std::int64_t tod = seconds_ - days * kSecondsPerDay;
  std::string out;
  out.reserve(30);
  // Years 0 to 9999 print as two pairs of digits, e.g. 2025 as 20 and 25.
  append_2(out, c.year / 100);
  append_2(out, c.year % 100);
  out += '-';
  append_2(out, c.month);
  out += '-';
  append_2(out, c.day);
  out += 'T';
  append_2(out, tod / 3600);
  out += ':';
  append_2(out, tod / 60 % 60);
  out += ':';
  append_2(out, tod % 60);
  if (nanos_ != 0) {
    // Nine digits, trailing zeros dropped.
    std::uint32_t n = nanos_;
    int width = 9;
    // nanos_ is nonzero here, so the loop ends. Example: 5000 gives n = 5 and width 6, then five
    // zeros and 5, making .000005.
    while (n % 10 == 0) {
      n /= 10;
      --width;
    }
    std::string digits = std::to_string(n);
    out += '.';
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    out += digits;
  }
  out += 'Z';
  return out;
}

Timestamp Timestamp::saturating_add_seconds(std::int64_t seconds) const noexcept {
  std::int64_t sum = 0;
  const bool overflow = __builtin_add_overflow(seconds_, seconds, &sum);
  // seconds_ always lies in range, so leaving the range in either direction means seconds has that
  // sign; a seconds value of 0 never clamps.
  if (overflow || sum > kMaxSeconds || sum < kMinSeconds) {
    return seconds < 0 ? Timestamp(kMinSeconds, 0) : Timestamp(kMaxSeconds, kMaxNanos);
  }
  return Timestamp(sum, nanos_);
}

norvo::Result<Timestamp, std::string> Timestamp::from_json_text(std::string_view text) {
  auto t = from_str(text);
  // The tests expect message() to start with "validation failed: ", which unlike text() includes
  // the kind.
  if (!t) return norvo::fail(t.error().message());
  return *t;
}

}  // namespace norvocore
