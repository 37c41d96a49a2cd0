/*
 * Converts between instants, held as seconds since 1970 plus nanoseconds, and RFC 3339 text, and
 * offers a sleep and a stopwatch. `format` splits the seconds into a day number and a second of
 * the day and turns the day into a date with `civil_from_days`; `parse` walks the text with a
 * `Cursor`, checks the fields and goes back through `days_from_civil`. Both directions rely on
 * division that rounds down, so that instants before 1970 work like later ones.
 */
#include "support/time.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cerrno>
#include <optional>

namespace support::time {

static_assert(sizeof(::time_t) == 8, "the clock must be read with a 64-bit time_t");

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

struct Civil {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// Rounds toward negative infinity, where `/` rounds toward zero. For -1 second, -1 / 86400 is 0
// with a remainder, so the result is day -1, which leaves 86399 as the second of that day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date, counted in 400-year eras.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before. For 1970-01-01 this gives year 1969, era 4, year of era 369, day of
  // year 306 and day of era 135080, and 4 * 146097 + 135080 - 719468 is 0.
  year -= month <= 2;
  const std::int64_t era = floor_div(year, 400);
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// The inverse of `days_from_civil`. Day 0 becomes 719468, which is era 4 and day of era 135080;
// that yields year of era 369, day 306 and shifted month 10, hence January 1. The last line adds 1
// to the year for January and February, giving 1970.
Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

bool is_leap(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` must be 1 to 12, since it indexes the table.
unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// ".125", ".125500", ".125500001" or nothing.
std::string shortest_fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  // Digits come in groups of three, so zeros can remain at the end: 125500000 ns is not a whole
  // number of milliseconds and is written as ".125500".
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// A fixed-width run of decimal digits.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits or nothing: the position moves only once all of them have been
  // accepted.
  std::optional<unsigned> digits(std::size_t count) {
    if (text_.size() - at_ < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    at_ += count;
    return value;
  }
  // Takes one of `chars` and returns it, or '\0'.
  char one_of(std::string_view chars) {
    // The '\0' for "no match" converts to false, which lets `parse` use the result as a condition.
    if (at_ == text_.size() || chars.find(text_[at_]) == std::string_view::npos) return '\0';
    return text_[at_++];
  }
  bool is_digit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }
  bool done() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// "12026-...", "+2026-...", "-0001-...": a year that four digits cannot write, rather than noise.
bool names_year_past_range(std::string_view text) {
  // Only the leading digits and the '-' after them are examined. In "12026-01" the digits end at
  // 5, so the year is too long; in "2026-01" they end at 4 without a sign, and the text goes on to
  // the normal parse.
  const std::size_t at = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
  const std::size_t end = text.find_first_not_of("0123456789", at);
  if (end == std::string_view::npos || end == at || text[end] != '-') return false;
  return at == 1 || end > 4;
}

std::unexpected<TimeError> fail(TimeError::Kind kind, std::string_view text) {
  return std::unexpected(TimeError{kind, std::string(text)});
}

}  // namespace

Instant now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::uint64_t unix_nanos(Instant instant) {
  if (instant.seconds < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(instant.seconds);
  // The bound is tested by division because the product itself could wrap. With 18446744073
  // seconds, 709551615 ns still fits and gives exactly UINT64_MAX; one nanosecond more is clamped
  // to the same value. Instants before 1970 were already clamped to 0.
  if (seconds > (UINT64_MAX - instant.nanos) / kNanosPerSecond) return UINT64_MAX;
  return seconds * kNanosPerSecond + instant.nanos;
}

std::string format(Instant instant, Style style) {
  const std::int64_t days = floor_div(instant.seconds, kSecondsPerDay);
  const auto second_of_day = static_cast<unsigned>(instant.seconds - days * kSecondsPerDay);
  const Civil date = civil_from_days(days);
  const std::string year = date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year)
                                                               : fmt::format("{}", date.year);
  const char separator = style == Style::Plain ? ' ' : 'T';
  // Millis shows three digits even when they are zero, and cuts the rest off without rounding. The
  // nanoseconds count forward from the second before 1970 too: -1 s with 500000000 ns ends in
  // 23:59:59.5, not in 23:59:58.5.
  std::string fraction = style == Style::Millis ? fmt::format(".{:03}", instant.nanos / 1'000'000)
                                                : shortest_fraction(instant.nanos);
  std::string_view suffix = "Z";
  if (style == Style::NumericOffset) suffix = "+00:00";
  if (style == Style::Plain) suffix = " UTC";
  return fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}{}{}", year, date.month, date.day, separator,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60, fraction,
                     suffix);
}

std::string TimeError::message() const {
  switch (kind) {
    case Kind::Malformed:
      return fmt::format("invalid RFC 3339 date-time: {}", text);
    case Kind::OutOfRange:
      return fmt::format("date-time field out of range: {}", text);
    case Kind::YearOutOfRange:
      return fmt::format("date-time outside the years 0000 to 9999 in UTC: {}", text);
  }
  return text;
}

std::expected<Instant, TimeError> parse(std::string_view text) {
  using Kind = TimeError::Kind;
  if (names_year_past_range(text)) return fail(Kind::YearOutOfRange, text);
  Cursor in(text);
  // Each step runs only if the one before it succeeded, and otherwise yields an empty value. A
  // failure anywhere therefore leaves `second` empty, so one test below covers the whole date and
  // time.
  auto year = in.digits(4);
  bool shaped = year && in.one_of("-");
  auto month = shaped ? in.digits(2) : std::nullopt;
  shaped = month && in.one_of("-");
  auto day = shaped ? in.digits(2) : std::nullopt;
  // A space is not accepted here, so text written with Style::Plain does not parse back.
  shaped = day && in.one_of("Tt");
  auto hour = shaped ? in.digits(2) : std::nullopt;
  shaped = hour && in.one_of(":");
  auto minute = shaped ? in.digits(2) : std::nullopt;
  shaped = minute && in.one_of(":");
  auto second = shaped ? in.digits(2) : std::nullopt;
  if (!second) return fail(Kind::Malformed, text);

  std::uint32_t nanos = 0;
  if (in.one_of(".")) {
    if (!in.is_digit()) return fail(Kind::Malformed, text);
    std::uint32_t scale = kNanosPerSecond;
    // For ".125" the scale falls to 10^8, 10^7 and 10^6, which adds up to 125000000. After nine
    // digits it is 1, and further digits are consumed but dropped.
    while (in.is_digit()) {
      const unsigned digit = *in.digits(1);
      if (scale > 1) {
        scale /= 10;
        nanos += digit * scale;
      }
    }
  }

  std::int64_t offset = 0;  // seconds east of UTC
  const char zone = in.one_of("Zz+-");
  if (zone == '\0') return fail(Kind::Malformed, text);
  if (zone == '+' || zone == '-') {
    auto offset_hour = in.digits(2);
    auto offset_minute = offset_hour && in.one_of(":") ? in.digits(2) : std::nullopt;
    if (!offset_minute) return fail(Kind::Malformed, text);
    if (*offset_hour > 23 || *offset_minute > 59) return fail(Kind::OutOfRange, text);
    offset = static_cast<std::int64_t>(*offset_hour * 3600 + *offset_minute * 60);
    if (zone == '-') offset = -offset;
  }
  if (!in.done()) return fail(Kind::Malformed, text);

  // The month is tested before `days_in_month` uses it as an index. Second 60 is let through for
  // leap seconds, and the sum below carries it into the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return fail(Kind::OutOfRange, text);
  }
  // Local time minus the offset is UTC: 01:00 at +02:00 is 23:00 on the day before.
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * kSecondsPerDay +
                               *hour * 3600 + *minute * 60 + *second - offset;
  // A four-digit year can still leave the range once the offset is applied:
  // 0000-01-01T00:00:00+01:00 falls in the year before 0000.
  if (seconds < kFirstSecond || seconds > kLastSecond) return fail(Kind::YearOutOfRange, text);
  return Instant{seconds, nanos};
}

void sleep_ms(std::uint64_t ms) {
  // Seconds and nanoseconds, never a count of nanoseconds: that would wrap past 2^64 ns.
  timespec left{};
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>(ms % 1000 * 1000000);
  // The sleep is relative, and an interrupted call writes the time still left back into `left`, so
  // the loop resumes instead of starting over. The call returns its error code directly rather
  // than through `errno`.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

std::uint64_t Stopwatch::elapsed_ms() const {
  // The steady clock is unaffected by changes to the wall clock. Parts of a millisecond are cut
  // off.
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace support::time
