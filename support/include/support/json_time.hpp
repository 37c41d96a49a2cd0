// Instants in JSON documents: RFC 3339 text, read with any offset and written in UTC with "Z".
#pragma once

#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/time.hpp"

namespace support::time {

// A string that time::parse accepts. Another kind of value is an invalid-type error expecting
// "an RFC 3339 date-time"; a text that does not parse (a year outside 0000 to 9999 in UTC
// included) is an invalid-value error with the parser's message.
bool read_json(json::Reader& r, Instant& out);

// The Zulu style: 2026-03-01T09:30:00.125Z, the fraction only when it is not zero.
json::Value to_json(const Instant& in);

}  // namespace support::time
