// Wall-clock instants in UTC, their RFC 3339 text, and a monotonic clock for elapsed times.
// All arithmetic is 64-bit and done here (days to civil dates and back), so no 32-bit time_t
// and no gmtime is involved anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace support::time {

// A point in time: seconds since 1970-01-01T00:00:00Z (negative before it) and the nanoseconds
// within that second, always 0 to 999999999.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The current UTC time from the system clock.
Instant now();

// Nanoseconds since the epoch: 0 for an instant before it, the largest value past year 2554.
std::uint64_t unix_nanos(Instant instant);

// How an instant is written. Every style gives YYYY-MM-DDTHH:MM:SS with seconds always present.
enum class Style {
  // A fraction only when not zero, with 3, 6 or 9 digits (the fewest that show it exactly),
  // then "Z": 2026-03-01T09:30:00.125Z.
  Zulu,
  // The same fraction rule, then "+00:00": 2026-03-01T09:30:00.125+00:00.
  NumericOffset,
  // Always exactly three fraction digits (the milliseconds, truncated), then "Z":
  // 2026-01-31T08:15:02.123Z.
  Millis,
  // For people: date, a blank, the time with the shortest-fraction rule, " UTC":
  // 2026-03-01 09:30:00.125 UTC.
  Plain,
};

// An instant outside the years 0000 to 9999 (never made by now() or parse) is written with its
// year's own digits and sign.
std::string format(Instant instant, Style style);

struct TimeError {
  enum class Kind {
    Malformed,       // "invalid RFC 3339 date-time: {}"
    OutOfRange,      // "date-time field out of range: {}" (month 13, day 31 in April, hour 24, ...)
    YearOutOfRange,  // "date-time outside the years 0000 to 9999 in UTC: {}"
  };
  Kind kind;
  std::string text;  // the text that was parsed

  std::string message() const;
};

// RFC 3339 text: YYYY-MM-DD, "T" (or "t"), HH:MM:SS, an optional fraction of any length (kept to
// the nanosecond, further digits dropped), then "Z" ("z") or a numeric offset +HH:MM / -HH:MM,
// which is taken away to give UTC. A second of 60 (a leap second) counts as the next second.
// The date and, after conversion, the UTC instant must lie in the years 0000 to 9999.
std::expected<Instant, TimeError> parse(std::string_view text);

// Sleeps `ms` milliseconds on the monotonic clock, any count up to 2^64-1 (which sleeps for
// good), the rest of the time again after a signal handler cut it short.
void sleep_ms(std::uint64_t ms);

// Elapsed time on the monotonic clock, which no change of the system time moves.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  // Whole milliseconds since construction.
  std::uint64_t elapsed_ms() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace support::time
