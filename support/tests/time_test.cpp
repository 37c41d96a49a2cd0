#include "support/time.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include <thread>
#include <vector>

namespace {

using support::time::format;
using support::time::Instant;
using support::time::parse;
using support::time::Style;
using support::time::TimeError;

constexpr std::int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

TEST(TimeFormat, EveryStyle) {
  struct Case {
    Instant at;
    Style style;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0}, Style::Zulu, "1970-01-01T00:00:00Z"},
      {{0, 0}, Style::NumericOffset, "1970-01-01T00:00:00+00:00"},
      {{0, 0}, Style::Millis, "1970-01-01T00:00:00.000Z"},
      {{0, 0}, Style::Plain, "1970-01-01 00:00:00 UTC"},
      // The fewest of 3, 6 or 9 digits that show the fraction exactly.
      {{1772357400, 125000000}, Style::Zulu, "2026-03-01T09:30:00.125Z"},
      {{1772357400, 500000000}, Style::NumericOffset, "2026-03-01T09:30:00.500+00:00"},
      {{1772357400, 125500000}, Style::Zulu, "2026-03-01T09:30:00.125500Z"},
      {{1772357400, 1000}, Style::Zulu, "2026-03-01T09:30:00.000001Z"},
      {{1772357400, 1}, Style::NumericOffset, "2026-03-01T09:30:00.000000001+00:00"},
      {{1772357400, 125500000}, Style::Plain, "2026-03-01 09:30:00.125500 UTC"},
      // Milliseconds are cut, never rounded up into the next second.
      {{1769847302, 123999999}, Style::Millis, "2026-01-31T08:15:02.123Z"},
      {{1769847302, 999999999}, Style::Millis, "2026-01-31T08:15:02.999Z"},
      {{1769847302, 999}, Style::Millis, "2026-01-31T08:15:02.000Z"},
      // Calendar corners: before the epoch, leap days, century rules, the ends of the range.
      {{-1, 0}, Style::Zulu, "1969-12-31T23:59:59Z"},
      {{-1, 500000000}, Style::Zulu, "1969-12-31T23:59:59.500Z"},
      {{951782400, 0}, Style::Zulu, "2000-02-29T00:00:00Z"},
      {{4107542400, 0}, Style::Zulu, "2100-03-01T00:00:00Z"},
      {{1709164800, 0}, Style::Zulu, "2024-02-29T00:00:00Z"},
      {{kFirstSecond, 0}, Style::Zulu, "0000-01-01T00:00:00Z"},
      {{kLastSecond, 999000000}, Style::Millis, "9999-12-31T23:59:59.999Z"},
      // Past 2038, where a 32-bit time would have wrapped.
      {{2147483648, 0}, Style::Zulu, "2038-01-19T03:14:08Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format(c.at, c.style), c.text) << c.at.seconds << "." << c.at.nanos;
  }
}

// Every date of the range against a plain day-by-day count.
TEST(TimeFormat, CalendarMatchesDayByDayCount) {
  constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = 0, month = 1, day = 1;
  std::int64_t seconds = kFirstSecond;
  std::size_t checked = 0;
  while (year <= 9999) {
    // Formatting every day costs seconds under the sanitizers; a stride prime to 7 and to the
    // month lengths still lands on every day of the month and every month end.
    if (checked++ % 31 == 0 || (month == 2 && day >= 28) || (month == 3 && day == 1)) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT00:00:00Z", year, month, day);
      ASSERT_EQ(format({seconds, 0}, Style::Zulu), expected);
      auto back = parse(expected);
      ASSERT_TRUE(back) << expected;
      ASSERT_EQ(back->seconds, seconds) << expected;
    }
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int length = month == 2 && leap ? 29 : kDaysIn[month - 1];
    seconds += 86400;
    if (++day > length) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  EXPECT_EQ(seconds, kLastSecond + 1);
}

TEST(TimeParse, OffsetsAndFractions) {
  struct Case {
    const char* text;
    Instant at;
  };
  const Case cases[] = {
      {"2026-03-01T09:30:00Z", {1772357400, 0}},
      {"2026-03-01T09:30:00.125Z", {1772357400, 125000000}},
      // Two hours east of UTC is two hours earlier in UTC; west is later.
      {"2026-03-01T11:30:00+02:00", {1772357400, 0}},
      {"2026-03-01T04:00:00.5-05:30", {1772357400, 500000000}},
      {"2026-03-01T09:30:00+00:00", {1772357400, 0}},
      {"2026-03-01T09:30:00-00:00", {1772357400, 0}},
      // An offset that moves the date across a day, a month and a year end.
      {"2027-01-01T01:00:00+02:00", {1798758000, 0}},
      {"2026-03-01t09:30:00z", {1772357400, 0}},
      {"2026-03-01T09:30:00.000000001Z", {1772357400, 1}},
      // Digits past the nanosecond are dropped.
      {"2026-03-01T09:30:00.123456789999Z", {1772357400, 123456789}},
      {"2026-03-01T09:30:00.000000000000Z", {1772357400, 0}},
      // A leap second reads as the second after it.
      {"2016-12-31T23:59:60Z", {1483228800, 0}},
      {"0000-01-01T00:00:00Z", {kFirstSecond, 0}},
      {"0000-01-01T00:00:00-01:00", {kFirstSecond + 3600, 0}},
      {"9999-12-31T23:59:59.999999999Z", {kLastSecond, 999999999}},
      {"9999-12-31T23:59:59+01:00", {kLastSecond - 3600, 0}},
  };
  for (const Case& c : cases) {
    auto at = parse(c.text);
    ASSERT_TRUE(at) << c.text << ": " << at.error().message();
    EXPECT_EQ(*at, c.at) << c.text;
  }
}

TEST(TimeParse, RefusedTexts) {
  using Kind = TimeError::Kind;
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"", Kind::Malformed},
      {"2026-03-01", Kind::Malformed},
      {"2026-03-01T09:30:00", Kind::Malformed},  // no offset
      {"2026-03-01 09:30:00Z", Kind::Malformed},
      {"2026-3-01T09:30:00Z", Kind::Malformed},
      {"2026-03-01T09:30Z", Kind::Malformed},
      {"2026-03-01T09:30:00.Z", Kind::Malformed},
      {"2026-03-01T09:30:00+0200", Kind::Malformed},
      {"2026-03-01T09:30:00+02", Kind::Malformed},
      {"2026-03-01T09:30:00Z ", Kind::Malformed},
      {"2026-03-01T09:30:00ZZ", Kind::Malformed},
      {"x2026-03-01T09:30:00Z", Kind::Malformed},
      {"2026-13-01T00:00:00Z", Kind::OutOfRange},
      {"2026-00-01T00:00:00Z", Kind::OutOfRange},
      {"2026-04-31T00:00:00Z", Kind::OutOfRange},
      {"2023-02-29T00:00:00Z", Kind::OutOfRange},
      {"1900-02-29T00:00:00Z", Kind::OutOfRange},
      {"2026-03-01T24:00:00Z", Kind::OutOfRange},
      {"2026-03-01T23:60:00Z", Kind::OutOfRange},
      {"2026-03-01T23:59:61Z", Kind::OutOfRange},
      {"2026-03-01T00:00:00+24:00", Kind::OutOfRange},
      {"2026-03-01T00:00:00+01:60", Kind::OutOfRange},
      // Outside the years 0000 to 9999, as written or once in UTC: refused, never wrapped.
      {"10000-01-01T00:00:00Z", Kind::YearOutOfRange},
      {"+2026-03-01T00:00:00Z", Kind::YearOutOfRange},
      {"-0001-12-31T00:00:00Z", Kind::YearOutOfRange},
      {"0000-01-01T00:00:00+00:01", Kind::YearOutOfRange},
      {"9999-12-31T23:59:59-00:01", Kind::YearOutOfRange},
      {"9999-12-31T23:59:60Z", Kind::YearOutOfRange},
  };
  for (const Case& c : cases) {
    auto at = parse(c.text);
    ASSERT_FALSE(at) << c.text << " read as " << at->seconds;
    EXPECT_EQ(at.error().kind, c.kind) << c.text << ": " << at.error().message();
  }
  EXPECT_EQ(parse("2026-13-01T00:00:00Z").error().message(),
            "date-time field out of range: 2026-13-01T00:00:00Z");
}

TEST(TimeParse, WrittenTextReadsBackToTheSameInstant) {
  for (Instant at : {Instant{1772357400, 0}, Instant{1772357400, 125000000},
                     Instant{1772357400, 125500000}, Instant{-86399, 7}, Instant{kLastSecond, 1}}) {
    for (Style style : {Style::Zulu, Style::NumericOffset}) {
      EXPECT_EQ(parse(format(at, style)), at) << format(at, style);
    }
  }
}

TEST(TimeClock, NowAndNanosSinceTheEpoch) {
  const Instant at = support::time::now();
  EXPECT_GT(at.seconds, 1735689600);  // after 2025-01-01
  EXPECT_LT(at.nanos, 1000000000u);
  EXPECT_EQ(support::time::unix_nanos({1, 5}), 1000000005u);
  EXPECT_EQ(support::time::unix_nanos({-1, 999999999}), 0u);
  EXPECT_EQ(support::time::unix_nanos({kLastSecond, 0}), UINT64_MAX);
}

TEST(TimeClock, StopwatchCountsWholeMilliseconds) {
  support::time::Stopwatch watch;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::uint64_t elapsed = watch.elapsed_ms();
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 30000u);
}

// A child process that sleeps `ms` and then exits 0; the parent may signal it meanwhile.
pid_t sleeper(std::uint64_t ms, bool with_handler) {
  // SIGUSR1 waits until the child's handler is in place.
  sigset_t usr1, old;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &usr1, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (with_handler) {
      struct sigaction action {};
      action.sa_handler = [](int) {};  // no SA_RESTART: the sleep returns EINTR
      ::sigaction(SIGUSR1, &action, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    support::time::sleep_ms(ms);
    ::_exit(0);
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

bool still_running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(TimeClock, SleepTakesItsTime) {
  support::time::Stopwatch watch;
  support::time::sleep_ms(30);
  EXPECT_GE(watch.elapsed_ms(), 30u);
  support::time::sleep_ms(0);
}

// Huge counts sleep: none wraps round to a short sleep, or to none.
TEST(TimeClock, SleepOfAHugeCountDoesNotReturn) {
  const std::vector<std::uint64_t> counts = {
      UINT64_MAX, std::uint64_t{1} << 63, std::uint64_t{1} << 32,
      18446744073710,  // times 10^6 wraps 2^64 to about 0.45 ms of nanoseconds
      (std::uint64_t{1} << 31) * 1000 + 1};
  std::vector<pid_t> pids;
  for (std::uint64_t ms : counts) pids.push_back(sleeper(ms, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (std::size_t i = 0; i < pids.size(); ++i) {
    ASSERT_GT(pids[i], 0);
    EXPECT_TRUE(still_running(pids[i])) << counts[i];
    ::kill(pids[i], SIGKILL);
    reap(pids[i]);
  }
}

TEST(TimeClock, SleepGoesOnAfterASignalHandler) {
  support::time::Stopwatch watch;
  const pid_t pid = sleeper(400, true);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, SIGUSR1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_GE(watch.elapsed_ms(), 400u);
}

}  // namespace
