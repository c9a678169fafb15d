/*
 * Tests Timestamp through its text forms: accepted RFC 3339 variants and their UTC output,
 * refusals with the reader's exact description in the order the reader checks, debug quoting of
 * the input, the epoch-seconds form for negative years, clamping at both ends, strict ordering,
 * and a whole-second now.
 */
#include "norvocore/contracts/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace norvocore {
namespace {

// On a refused text the test is marked failed and the epoch is returned, so a case loop keeps
// running and reports every input.
Timestamp at(std::string_view text) {
  auto t = Timestamp::from_str(text);
  EXPECT_TRUE(t) << text << ": " << t.error();
  return t.value_or(Timestamp());
}

TEST(TimestampTest, ParsesAndPrintsInUtc) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // Lowercase t and z and a space separator are accepted, fractions of any length are dropped, and
  // offsets are subtracted: +02:00 moves 01:30 back over midnight to 23:30 on 28 February, and
  // -00:30 moves midnight forward half an hour.
  const Case cases[] = {
      {"2025-03-01T08:15:00Z", "2025-03-01T08:15:00Z"},
      {"2025-03-01t08:15:00z", "2025-03-01T08:15:00Z"},
      {"2025-03-01 08:15:00Z", "2025-03-01T08:15:00Z"},
      {"2025-03-01T08:15:00.987654321Z", "2025-03-01T08:15:00Z"},
      {"2025-03-01T08:15:00.9876543219999Z", "2025-03-01T08:15:00Z"},
      {"2025-03-01T01:30:00+02:00", "2025-02-28T23:30:00Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-02-29T00:00:00-00:30", "2024-02-29T00:30:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      // A leap second stands in as the second before it, at the end of a month in UTC.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59Z"},
      {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(at(c.input).to_rfc3339(), c.want);
  }
}

TEST(TimestampTest, RefusesWithTheReaderDescription) {
  struct Case {
    std::string_view input;
    std::string_view description;
  };
  // 2025-00-01 is refused while the month is read, so its trailing text is never reached. 23:59:60
  // on 1 March is not the end of a month, and 23:30-01:00 on 9999-12-31 is 00:30 of year 10000 in
  // UTC.
  const Case cases[] = {
      {"2025-03-01", "the 'separator' component could not be parsed"},
      {"yesterday", "the 'year' component could not be parsed"},
      {"2025/03/01T08:15:00Z", "a character literal was not valid"},
      {"2025-3-01T08:15:00Z", "the 'month' component could not be parsed"},
      {"2025-03-01T8:15:00Z", "the 'hour' component could not be parsed"},
      {"2025-03-01T08:15:00.Z", "the 'subsecond' component could not be parsed"},
      {"2025-03-01T08:15:00", "the 'offset hour' component could not be parsed"},
      {"2025-03-01T08:15:00+24:00", "the 'offset hour' component could not be parsed"},
      {"2025-03-01T08:15:00+01", "a character literal was not valid"},
      {"2025-03-01T08:15:00+01:0", "the 'offset minute' component could not be parsed"},
      {"2025-03-01T08:15:00+01:60", "offset minute was not in range"},
      {"2025-03-01T08:15:00Z ", "unexpected trailing characters; the end of input was expected"},
      {" 2025-03-01T08:15:00Z", "the 'year' component could not be parsed"},
      // Trailing text is found before values out of range.
      {"2025-13-01T08:15:00Zx", "unexpected trailing characters; the end of input was expected"},
      {"2025-13-01T08:15:00Z", "month was not in range"},
      {"2025-00-01T08:15:00Z", "the 'month' component could not be parsed"},
      {"2025-00-01 08:15:00Z trailing", "the 'month' component could not be parsed"},
      {"2025-99-01T08:15:00Z", "month was not in range"},
      {"2025-02-29T08:15:00Z", "day was not in range"},
      {"2025-02-00T08:15:00Z", "day was not in range"},
      {"2025-03-01T24:00:00Z", "hour was not in range"},
      {"2025-03-01T23:60:00Z", "minute was not in range"},
      {"2025-03-01T23:59:61Z", "second was not in range"},
      {"2025-03-01T23:59:60Z", "second was not in range"},
      {"9999-12-31T23:30:00-01:00", "the UTC instant lies after 9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto t = Timestamp::from_str(c.input);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), CoreError::Kind::Validation);
    // text() is the description without the kind prefix that message() adds.
    EXPECT_EQ(t.error().text(), "invalid RFC 3339 timestamp \"" + std::string(c.input) +
                                    "\": " + std::string(c.description));
  }
}

TEST(TimestampTest, QuotesTheInputInItsDebugForm) {
  auto t = Timestamp::from_str("a\"b\n");
  ASSERT_FALSE(t);
  // The quote and the newline in the input appear escaped inside the quoted form.
  EXPECT_EQ(t.error().message(),
            "validation failed: invalid RFC 3339 timestamp \"a\\\"b\\n\": the 'year' component "
            "could not be parsed");
}

TEST(TimestampTest, NegativeYearsPrintAsEpochSeconds) {
  const Timestamp year0 = at("0000-01-01T00:00:00Z");
  // One hour before 0000-01-01 falls in year -1, which prints as epoch seconds; that text has no
  // four-digit year, so it does not parse back.
  const Timestamp minus1 = at("0000-01-01T00:00:00+01:00");
  EXPECT_EQ(minus1.unix_seconds(), year0.unix_seconds() - 3600);
  EXPECT_EQ(minus1.to_rfc3339(), std::to_string(year0.unix_seconds() - 3600));
  EXPECT_FALSE(Timestamp::from_str(minus1.to_rfc3339()));
}

TEST(TimestampTest, SaturatingAddClampsAtBothEnds) {
  const Timestamp t = at("2025-03-01T08:15:00Z");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Timestamp upper = t.saturating_add_seconds(kMax);
  EXPECT_EQ(upper.to_rfc3339(), "9999-12-31T23:59:59.999999999Z");
  // The lower clamp, -9999-01-01, lies in a negative year and so prints as seconds.
  EXPECT_EQ(t.saturating_add_seconds(kMin).to_rfc3339(), "-377705116800");
  // At the upper bound, adding more returns the same value, nanoseconds included.
  EXPECT_EQ(upper.saturating_add_seconds(1), upper);
  // Within range the nanosecond field is carried over.
  EXPECT_EQ(upper.saturating_add_seconds(-86400).to_rfc3339(), "9999-12-30T23:59:59.999999999Z");
  EXPECT_EQ(t.saturating_add_seconds(3600).to_rfc3339(), "2025-03-01T09:15:00Z");
  // 366 days back from 2025-03-01 crosses the leap day of 2024 and lands on 2024-02-29.
  EXPECT_EQ(t.saturating_add_seconds(-86400 * 366).to_rfc3339(), "2024-02-29T08:15:00Z");
}

TEST(TimestampTest, IsAfterOnlyWhenStrictlyLater) {
  const Timestamp a = at("2025-03-01T08:15:00Z");
  const Timestamp b = at("2025-03-01T08:15:01Z");
  EXPECT_TRUE(b.is_after(a));
  EXPECT_FALSE(a.is_after(b));
  EXPECT_FALSE(a.is_after(a));
}

TEST(TimestampTest, NowIsWholeSeconds) {
  const Timestamp now = Timestamp::now();
  EXPECT_EQ(now.nanosecond(), 0u);
  EXPECT_TRUE(now.is_after(at("2024-01-01T00:00:00Z")));
  // With a zero nanosecond field, the printed text parses back to an equal value.
  EXPECT_EQ(at(now.to_rfc3339()), now);
}

}  // namespace
}  // namespace norvocore
