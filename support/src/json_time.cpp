/*
 * Converts an Instant from and to a JSON string; reading assigns out only once both the string
 * read and the parse have succeeded.
 */
#include "support/json_time.hpp"

namespace support::time {

bool read_json(json::Reader& r, Instant& out) {
  std::string_view text;
  if (!r.read_string_view(text, "an RFC 3339 date-time")) return false;
  auto parsed = parse(text);
  if (!parsed) return r.fail(read::Problem::InvalidValue, parsed.error().message());
  out = *parsed;
  return true;
}

json::Value to_json(const Instant& in) {
  return format(in, Style::Zulu);
}

}  // namespace support::time
