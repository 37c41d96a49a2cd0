// The event log of a session, "events.jsonl": one record per line, each chained to the one
// before it by its hash.
//
// A line is the record as compact JSON with its members in field order (seq, ts, event_type,
// prev_hash, event_hash, payload); the members of objects inside the payload are in ascending
// byte order of their keys. The event hash is the SHA-256 of a different text: the canonical
// JSON (support/json_canonical.hpp) of the five other fields, so with the keys sorted at the
// top level as well.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/digest.hpp"
#include "support/json_canonical.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/lines.hpp"
#include "zvaudit/error.hpp"

namespace zvaudit::event_log {

using error::AuditError;
using support::json::Value;

// The previous hash of the first event: it stands for no event.
inline constexpr std::string_view kZeroHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct EventRecord {
  std::uint64_t seq = 0;  // 1 for the first event
  std::string ts;         // time of the append, "2026-01-31T08:15:02.123Z"
  std::string event_type;
  std::string prev_hash;   // the previous event's hash, or kZeroHash
  std::string event_hash;  // 64 lower-case hexadecimal digits
  Value payload;
};
Value to_json(const EventRecord& record);
bool read_json(support::json::Reader& r, EventRecord& out);

// The text the event hash is taken over: canonical JSON of {event_type, payload, prev_hash,
// seq, ts}. A text that is not UTF-8 cannot be written: AuditError::Json.
std::expected<std::string, AuditError> hash_input(std::uint64_t seq, std::string_view ts,
                                                  std::string_view event_type,
                                                  std::string_view prev_hash, const Value& payload);
// The SHA-256 of hash_input, as 64 lower-case hexadecimal digits.
std::expected<std::string, AuditError> event_hash(std::uint64_t seq, std::string_view ts,
                                                  std::string_view event_type,
                                                  std::string_view prev_hash, const Value& payload);

// Appends the events of one session. It never reads the log: it trusts its own sequence
// number and previous hash, and opens and closes the log for every event.
class SessionWriter {
 public:
  SessionWriter(std::filesystem::path session_dir, std::filesystem::path events_path)
      : session_dir_(std::move(session_dir)), events_path_(std::move(events_path)) {}

  // Appends the next event, stamped with the current time, and returns it as written (its
  // payload's keys sorted). The log must exist. The sequence number advances even when the
  // append fails; the previous hash only once the line is complete.
  std::expected<EventRecord, AuditError> append(std::string_view event_type, Value payload);

  const std::filesystem::path& session_dir() const { return session_dir_; }
  const std::filesystem::path& events_path() const { return events_path_; }
  const std::string& prev_hash() const { return prev_hash_; }
  std::uint64_t seq() const { return seq_; }

 private:
  std::filesystem::path session_dir_;
  std::filesystem::path events_path_;
  std::string prev_hash_{kZeroHash};
  std::uint64_t seq_ = 0;
};

// The payload of a record as its canonical text, for checking hashes without building values.
struct CanonicalPayload {
  std::string text;
  support::json::CanonicalCopier copier;
};
bool read_json(support::json::Reader& r, CanonicalPayload& out);

// A record read for its hash: the payload kept as canonical text. Reading it accepts and
// refuses exactly the lines that reading an EventRecord does, with the same messages.
struct HashedEvent {
  std::uint64_t seq = 0;
  std::string ts;
  std::string event_type;
  std::string prev_hash;
  std::string event_hash;
  CanonicalPayload payload;
};
bool read_json(support::json::Reader& r, HashedEvent& out);

// One record as verification walks the log: views that stay valid until the next read.
struct LogEntry {
  std::uint64_t seq = 0;
  std::string_view ts;
  std::string_view event_type;
  std::string_view prev_hash;
  std::string_view event_hash;
  std::string_view payload;  // canonical text
  // The three texts of the hash input need no escapes: they stand in it as they are.
  bool plain = false;
};

// A line in exactly the form SessionWriter writes, its texts without escapes and its payload
// in canonical form already, read straight from the text: true, with `out` viewing `line` as
// reading it in full would fill it. False for any other line (`out` then unspecified).
bool read_written_line(std::string_view line, LogEntry& out);

// Computes event hashes, reusing its buffers from one event to the next.
class EventHasher {
 public:
  // The hash as 64 hexadecimal digits, valid until the next call. The texts are UTF-8, the
  // payload its canonical text.
  std::string_view hash(std::uint64_t seq, std::string_view ts, std::string_view event_type,
                        std::string_view prev_hash, std::string_view canonical_payload);
  std::string_view hash(const LogEntry& entry);
  // The hash input of the last call.
  const std::string& input() const { return input_; }

 private:
  std::string_view finish();

  std::string input_;
  support::digest::Sha256 sha_;
  std::array<char, 64> hex_{};
};

// Reads a log one record at a time, in constant memory beside the longest line.
//
// The log is opened only as a regular file, without waiting (a FIFO or a device is an I/O
// error), and a line longer than kMaxLineBytes is the I/O error "line {N} is longer than 64 MiB":
// nothing from outside can stall a reader or grow its memory without bound. An integer beyond
// both 64-bit ranges cannot be hashed as it is written, so it is the JSON error "integer out of
// range at line {N}".
//
// A line ends at "\n", with a "\r" before it belonging to the line end; a last line without
// "\n" counts. Lines that are empty or white space only (in the Unicode sense) are skipped;
// every other line is one record, with JSON white space around it allowed. A log that is not
// UTF-8 text throughout, or cannot be read, is an I/O error, and that wins over a record that
// cannot be read earlier in the log: as if the whole file had been read as text first.
class LogReader {
 public:
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

  static std::expected<LogReader, AuditError> open(const std::filesystem::path& path);

  // The next record into `out`: true, or false at the end of the log. After an error the
  // reader is spent.
  std::expected<bool, AuditError> next(EventRecord& out);
  std::expected<bool, AuditError> next(LogEntry& out);

 private:
  explicit LogReader(support::lines::Reader lines) : lines_(std::move(lines)) {}
  // The error of a record that could not be read, with its place in the log.
  AuditError record_error(support::json::Reader& r);
  // The next line that is not blank; nothing at the end.
  std::expected<std::optional<std::string_view>, AuditError> next_line();
  // A record could not be read: the error, unless the rest of the log is not UTF-8 text.
  AuditError settle(AuditError record_error);

  support::lines::Reader lines_;
  std::unique_ptr<HashedEvent> decoded_;  // a record read in full: the entry then views it
};

// The whole log, in file order. The first line that is not a record fails the whole load.
std::expected<std::vector<EventRecord>, AuditError> load_events(const std::filesystem::path& path);

}  // namespace zvaudit::event_log
