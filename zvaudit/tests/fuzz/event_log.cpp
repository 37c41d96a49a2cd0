// events.jsonl: any bytes load as records or fail with an error. Verification's streaming read
// of the log (lines in the written form taken straight from their text, others read in full)
// must accept and refuse exactly the same lines with the same message, give each payload as the
// canonical text of the payload loaded, and hash each event as event_hash does. A record written
// as the session writer writes it reads back the same, by either path.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_canonical.hpp"
#include "support/testing/fuzz.hpp"
#include "zvaudit/event_log.hpp"

namespace {

namespace fuzz = support::testing::fuzz;
namespace event_log = zvaudit::event_log;

// A LogEntry with its texts owned, and the hash of it.
struct Entry {
  std::uint64_t seq = 0;
  std::string ts, event_type, prev_hash, event_hash, payload, hash;
};

Entry own(const event_log::LogEntry& e, event_log::EventHasher& hasher) {
  Entry entry{e.seq,
              std::string(e.ts),
              std::string(e.event_type),
              std::string(e.prev_hash),
              std::string(e.event_hash),
              std::string(e.payload),
              {}};
  entry.hash = hasher.hash(e);
  fuzz::require(entry.hash == hasher.hash(e.seq, e.ts, e.event_type, e.prev_hash, e.payload),
                "a plain entry hashes differently from its texts");
  return entry;
}

std::expected<std::vector<Entry>, zvaudit::error::AuditError> stream(
    const std::filesystem::path& path) {
  auto reader = event_log::LogReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  std::vector<Entry> entries;
  event_log::LogEntry entry;
  event_log::EventHasher hasher;
  for (;;) {
    auto more = reader->next(entry);
    if (!more) return std::unexpected(more.error());
    if (!*more) return entries;
    entries.push_back(own(entry, hasher));
  }
}

// The entry holds the record's fields, its payload as canonical text.
bool matches(const Entry& entry, const event_log::EventRecord& record) {
  const std::optional<std::string> canonical = support::json::write_canonical(record.payload);
  return entry.seq == record.seq && entry.ts == record.ts &&
         entry.event_type == record.event_type && entry.prev_hash == record.prev_hash &&
         entry.event_hash == record.event_hash && canonical && entry.payload == *canonical;
}

bool same(const event_log::EventRecord& a, const event_log::EventRecord& b) {
  return a.seq == b.seq && a.ts == b.ts && a.event_type == b.event_type &&
         a.prev_hash == b.prev_hash && a.event_hash == b.event_hash && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzz::as_file(fuzz::bytes(data, size), "events.jsonl");
  auto records = event_log::load_events(path);
  auto entries = stream(path);
  fuzz::require(records.has_value() == entries.has_value(),
                "verification reads the log differently");
  if (!records) {
    fuzz::require(records.error().message() == entries.error().message(),
                  "verification refuses the log with another message");
    return 0;
  }
  fuzz::require(records->size() == entries->size(), "verification reads another number of records");
  for (std::size_t i = 0; i < records->size(); ++i) {
    event_log::EventRecord& record = (*records)[i];
    const Entry& entry = (*entries)[i];
    fuzz::require(matches(entry, record), "verification reads a record differently");
    auto hash = event_log::event_hash(record.seq, record.ts, record.event_type, record.prev_hash,
                                      record.payload);
    fuzz::require(hash && *hash == entry.hash, "verification hashes an event differently");

    // As the session writer writes it: payload keys sorted, compact.
    support::json::sort_keys(record.payload);
    const std::string line = support::json::write_compact(event_log::to_json(record));
    auto reread = support::json::read_document<event_log::EventRecord>(line);
    fuzz::require(reread && same(*reread, record), "a written record reads back different");
    event_log::LogEntry written;
    if (event_log::read_written_line(line, written)) {
      event_log::EventHasher hasher;
      fuzz::require(matches(own(written, hasher), record),
                    "a written line taken from its text reads differently");
    }
  }
  return 0;
}
