// Timestamps: a UTC instant with whole-second resolution, written in RFC 3339 with the suffix Z.
// The clock is read only through Timestamp::now; every library operation that needs the current
// time is handed a Timestamp.
//
// The representable range is -9999-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z. The
// nanosecond field is zero for every value made by `now` and by parsing; only the upper clamp of
// saturating_add_seconds carries one.
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "norvo/base/result.hpp"
#include "norvocore/error/error.hpp"

namespace norvocore {

class Timestamp {
 public:
  // 1970-01-01T00:00:00Z; exists so records can be built and read in place.
  constexpr Timestamp() noexcept = default;

  // The current wall-clock time, truncated to the whole second.
  static Timestamp now();

  // Parses RFC 3339 text, drops any fraction of a second and converts to UTC. Refusal:
  // CoreError::Validation "invalid RFC 3339 timestamp ", the input quoted in debug form, ": " and
  // the description of the fault.
  static norvo::Result<Timestamp, CoreError> from_str(std::string_view text);

  // The RFC 3339 text; for an instant in a negative year, the signed decimal count of seconds
  // since the UNIX epoch instead. Never fails.
  std::string to_rfc3339() const;
  std::string to_string() const { return to_rfc3339(); }

  // The instant `seconds` later (earlier when negative), clamped to the representable range.
  Timestamp saturating_add_seconds(std::int64_t seconds) const noexcept;

  // True only when this instant is strictly later than `other`.
  bool is_after(const Timestamp& other) const noexcept { return *this > other; }

  // Whole seconds since the UNIX epoch (rounded down) and the nanosecond field.
  constexpr std::int64_t unix_seconds() const noexcept { return seconds_; }
  constexpr std::uint32_t nanosecond() const noexcept { return nanos_; }

  // JSON: a string holding the text form, read as a string first and parsed afterwards; a
  // refused text reads as the CoreError's message.
  static constexpr std::string_view json_expected = "a string";
  static constexpr bool json_checked_after_read = true;
  static norvo::Result<Timestamp, std::string> from_json_text(std::string_view text);
  void append_json_text(std::string& out) const { out += to_rfc3339(); }

  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Timestamp& t) {
    return os << t.to_rfc3339();
  }

 private:
  constexpr Timestamp(std::int64_t seconds, std::uint32_t nanos) noexcept
      : seconds_(seconds), nanos_(nanos) {}

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace norvocore
