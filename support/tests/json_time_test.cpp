/*
 * Reads date-time strings as JSON documents into an Instant and compares exact text: accepted
 * input against what the writer makes of it, rejected input against the whole error message.
 */
#include "support/json_time.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = support::json;
using support::time::Instant;

TEST(JsonTime, ReadsAnyOffsetAndWritesUtc) {
  // The offset is taken away to reach UTC: 11:30 at +02:00 is 09:30, and 09:30 at -00:30 is 10:00.
  // Trailing zeros of the fraction go, so .125000 comes out as .125.
  const std::pair<const char*, const char*> cases[] = {
      {R"("2026-03-01T11:30:00+02:00")", "\"2026-03-01T09:30:00Z\""},
      {R"("2026-03-01T09:30:00.125000Z")", "\"2026-03-01T09:30:00.125Z\""},
      {R"("2026-03-01t09:30:00.000001-00:30")", "\"2026-03-01T10:00:00.000001Z\""},
  };
  for (const auto& [input, written] : cases) {
    auto read = json::read_document<Instant>(input);
    ASSERT_TRUE(read.has_value()) << input << ": " << read.error().message();
    EXPECT_EQ(json::write_compact(json::to_value(*read)), written) << input;
  }
}

TEST(JsonTime, RejectsWhatIsNotATime) {
  // The column is that of the value's last character, quotes counted: 2026-03-01 has ten
  // characters, which gives 12.
  const std::pair<const char*, const char*> cases[] = {
      {"17", "invalid type: integer `17`, expected an RFC 3339 date-time at line 1 column 2"},
      {R"("2026-03-01")", "invalid RFC 3339 date-time: 2026-03-01 at line 1 column 12"},
      {R"("2026-02-30T00:00:00Z")",
       "date-time field out of range: 2026-02-30T00:00:00Z at line 1 column 22"},
      // The year would wrap below 0000 once the offset is taken away.
      {R"("0000-01-01T00:30:00+01:00")",
       "date-time outside the years 0000 to 9999 in UTC: 0000-01-01T00:30:00+01:00 at line 1 "
       "column 27"},
  };
  for (const auto& [input, message] : cases) {
    auto read = json::read_document<Instant>(input);
    ASSERT_FALSE(read.has_value()) << input;
    EXPECT_EQ(read.error().message(), message) << input;
  }
}

}  // namespace
