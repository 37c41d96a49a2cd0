// The changes to a complete session that verification must find, each with exactly the
// findings it gives, in order. A complete session here is nine events with one heartbeat (the
// fifth) and nine evidence files, as a short audited run writes it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "session_fixture.hpp"
#include "support/digest.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "zvaudit/event_log.hpp"

namespace zvaudit_test {

// Any key other than "event_hash" gives prev_hash. A line that does not parse is reported with
// EXPECT, because ASSERT cannot be used in a function that returns a value.
inline std::string field_of(const std::string& line, std::string_view key) {
  json::Reader r(line);
  zvaudit::event_log::EventRecord record;
  EXPECT_TRUE(read_json(r, record));
  if (key == "event_hash") return record.event_hash;
  return record.prev_hash;
}

// Changes the character after the first `marker` in `line` to another one.
inline void flip_after(std::string& line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  ASSERT_NE(at, std::string::npos) << marker;
  // The marker must not end the line, or this would be the terminator of the string.
  char& c = line[at + marker.size()];
  // The character always changes and becomes a digit: 57 turns into 17 and 100 into 200. The
  // length stays, and a number or hexadecimal hash stays well formed, so the log still loads and
  // the finding is about the chain.
  c = c == '1' ? '2' : '1';
}

// Sets the `elapsed_ms` of the heartbeat (line 5) to `digits`, an integer beyond 64 bits, and
// makes the chain whole again. With `as_written` its hash is taken over the number in plain
// decimal, as the event hash is defined; otherwise over the double nearest to it, as a reader
// that takes such a number as a double would hash it.
inline void put_wide_integer(const SessionFolder& s, const std::string& digits, bool as_written) {
  // The text that the JSON writer gives for the double 2^64. It marks the place where `digits` go;
  // were it written differently, find would return npos and replace would throw.
  constexpr std::string_view kNearest = "1.8446744073709552e+19";
  std::vector<std::string> lines = s.lines();
  std::string prev(zvaudit::event_log::kZeroHash);
  for (std::string& line : lines) {
    json::Reader r(line);
    zvaudit::event_log::EventRecord record;
    ASSERT_TRUE(read_json(r, record));
    // Every record is linked anew, since the heartbeat's new hash changes the prev_hash, and with
    // it the hash, of each one after it.
    record.prev_hash = prev;
    if (record.seq != 5) {
      record.event_hash = *zvaudit::event_log::event_hash(record.seq, record.ts, record.event_type,
                                                          record.prev_hash, record.payload);
      line = json::write_compact(to_json(record));
      prev = record.event_hash;
      continue;
    }
    // One more than the largest 64-bit unsigned integer, hence a double. 18446744073709551617 has
    // the same nearest double, so this value serves for both inputs.
    record.payload["elapsed_ms"] = 18446744073709551616.0;
    std::string input = *zvaudit::event_log::hash_input(record.seq, record.ts, record.event_type,
                                                        record.prev_hash, record.payload);
    // Without as_written the hash input keeps the text of the double.
    if (as_written) input.replace(input.find(kNearest), kNearest.size(), digits);
    record.event_hash = support::digest::sha256_hex(input);
    line = json::write_compact(to_json(record));
    // Done after hashing and in both modes: the line always shows the digits, while its hash fits
    // one of the two readings.
    line.replace(line.find(kNearest), kNearest.size(), digits);
    prev = record.event_hash;
  }
  s.set_lines(lines);
}

// `change` edits a session on disk, so each case needs a fresh copy. An ASSERT that fails inside
// it leaves only the change, not the calling test.
struct Tamper {
  std::string name;
  std::function<void(const SessionFolder&)> change;
  // The complete list, never empty. A load error has to stand last, because the end-to-end test
  // takes the last entry as the message that inspect prints.
  std::vector<std::string> findings;
};

// Indexes count from 0 while findings count from 1: lines[4] is seq 5, the heartbeat.
inline std::vector<Tamper> tamper_cases() {
  namespace fs = std::filesystem;
  using Lines = std::vector<std::string>;
  return {
      {"payload edited by one byte",
       [](const SessionFolder& s) {
         Lines lines = s.lines();
         // Record 6 still names the hash stored in record 5, yet it gives a finding too: a record
         // whose own hash fails also costs its successor one. Record 7 gives none, so the damage
         // does not spread further.
         flip_after(lines[4], "\"elapsed_ms\":");
         s.set_lines(lines);
       },
       {"event_hash mismatch at seq 5", "prev_hash mismatch at seq 6"}},
      {"hash edited",
       [](const SessionFolder& s) {
         Lines lines = s.lines();
         // Only the stored hash changes. Record 5 names the former one, to which record 4 still
         // recomputes, and is reported nevertheless.
         flip_after(lines[3], "\"event_hash\":\"");
         s.set_lines(lines);
       },
       {"event_hash mismatch at seq 4", "prev_hash mismatch at seq 5"}},
      {"payload edited and its hash recomputed",
       [](const SessionFolder& s) {
         Lines lines = s.lines();
         json::Reader r(lines[4]);
         zvaudit::event_log::EventRecord record;
         ASSERT_TRUE(read_json(r, record));
         record.payload["elapsed_ms"] = 1;
         // Record 5 now agrees with itself, so the edit shows only in record 6, which names the
         // former hash.
         record.event_hash = *zvaudit::event_log::event_hash(
             record.seq, record.ts, record.event_type, record.prev_hash, record.payload);
         lines[4] = json::write_compact(to_json(record));
         s.set_lines(lines);
       },
       {"prev_hash mismatch at seq 6"}},
      {"third record deleted",
       [](const SessionFolder& s) {
         Lines lines = s.lines();
         // Takes out seq 3. Places 3 to 8 then hold seq 4 to 9, which makes six seq findings, but
         // only one link is broken: from seq 4 on, each record again follows the one it names.
         lines.erase(lines.begin() + 2);
         s.set_lines(lines);
       },
       {"seq mismatch: expected 3, got 4", "prev_hash mismatch at seq 4",
        "seq mismatch: expected 4, got 5", "seq mismatch: expected 5, got 6",
        "seq mismatch: expected 6, got 7", "seq mismatch: expected 7, got 8",
        "seq mismatch: expected 8, got 9", "required event missing: agent_tool.provenance.launch"}},
      {"two records swapped",
       [](const SessionFolder& s) {
         Lines lines = s.lines();
         // Three links break: 6 now follows 4, 5 follows 6, and 7 follows 5. No required event is
         // reported, as both records are still in the log.
         std::swap(lines[4], lines[5]);
         s.set_lines(lines);
       },
       {"seq mismatch: expected 5, got 6", "prev_hash mismatch at seq 6",
        "seq mismatch: expected 6, got 5", "prev_hash mismatch at seq 5",
        "prev_hash mismatch at seq 7"}},
      {"last line cut short",
       [](const SessionFolder& s) {
         Lines lines = s.lines();
         // The column in the finding is this length, and the line number is that of the ninth and
         // last record.
         lines.back().resize(40);
         s.set_lines(lines);
       },
       {"events.jsonl invalid: json error: EOF while parsing an object at line 9 column 40"}},
      {"chain findings before a bad line are dropped",
       [](const SessionFolder& s) {
         Lines lines = s.lines();
         // Would give findings at seq 2 and 3 if the log loaded. The missing manifest is still
         // listed, ahead of the load error.
         flip_after(lines[1], "\"event_hash\":\"");
         lines.back() = "{";
         s.set_lines(lines);
         fs::remove(s.dir / "manifest.json");
       },
       {"manifest.json missing",
        "events.jsonl invalid: json error: EOF while parsing an object at line 9 column 1"}},
      {"log that is a FIFO",
       [](const SessionFolder& s) {
         fs::remove(s.events());
         // It has no writer, so an ordinary open for reading would block instead of giving a
         // finding.
         ASSERT_EQ(::mkfifo(s.events().c_str(), 0600), 0);
       },
       {"events.jsonl invalid: io error: not a regular file"}},
      {"log that is a link to an endless device",
       [](const SessionFolder& s) {
         fs::remove(s.events());
         // Reading it would never reach an end or a line end; the type that counts is that of the
         // link's target.
         fs::create_symlink("/dev/zero", s.events());
       },
       {"events.jsonl invalid: io error: not a regular file"}},
      {"line longer than 64 MiB",
       [](const SessionFolder& s) {
         // The first line, then 64 MiB and one byte of zeros without a line end (a hole).
         const std::string first = s.lines().front() + "\n";
         s.set_lines({s.lines().front()});
         fs::resize_file(s.events(), first.size() + (std::uint64_t{64} << 20) + 1);
       },
       {"events.jsonl invalid: io error: line 2 is longer than 64 MiB"}},
      {"integer beyond 64 bits hashed as written",
       [](const SessionFolder& s) { put_wide_integer(s, "18446744073709551616", true); },
       {"events.jsonl invalid: json error: integer out of range at line 5"}},
      {"integer beyond 64 bits hashed as its nearest double",
       [](const SessionFolder& s) { put_wide_integer(s, "18446744073709551617", false); },
       {"events.jsonl invalid: json error: integer out of range at line 5"}},
      {"evidence file edited",
       [](const SessionFolder& s) {
         // The log is left alone, so the chain holds and the hash of the file is the only finding.
         zvaudit_test::write_lines(s.dir / "sidecars" / "company-node-info.json", {"{}"});
       },
       {"sidecar sha256 mismatch: sidecars/company-node-info.json"}},
      {"evidence file deleted",
       [](const SessionFolder& s) { fs::remove(s.dir / "sidecars" / "nix-closure-final.txt"); },
       {"sidecar unreadable: sidecars/nix-closure-final.txt: io error: No such file or "
        "directory"}},
      {"evidence path outside the session",
       [](const SessionFolder& s) {
         // The evidence record points elsewhere, and the chain is made whole again.
         Lines lines = s.lines();
         std::string prev(zvaudit::event_log::kZeroHash);
         for (std::string& line : lines) {
           json::Reader r(line);
           zvaudit::event_log::EventRecord record;
           ASSERT_TRUE(read_json(r, record));
           // The record with the launch provenance. It is changed before its hash is taken, so the
           // path is the only thing left to find.
           if (record.seq == 3) record.payload["provenance"]["path"] = "/etc/passwd";
           // Set before event_hash, which covers it, and the line is written after both; in
           // another order the chain would give findings of its own.
           record.prev_hash = prev;
           record.event_hash = *zvaudit::event_log::event_hash(
               record.seq, record.ts, record.event_type, record.prev_hash, record.payload);
           prev = record.event_hash;
           line = json::write_compact(to_json(record));
         }
         s.set_lines(lines);
       },
       {"sidecar path not allowed: /etc/passwd"}},
      {"empty log with a manifest",
       [](const SessionFolder& s) { s.set_lines({}); },
       {"required event missing: session.started",
        "required event missing: company.metadata.snapshot",
        "required event missing: agent_tool.provenance.launch",
        "required event missing: process.started",
        "required event missing: agent_tool.provenance.final",
        "required event missing: process.exited", "required event missing: report.generated",
        "required terminal session event missing"}},
      {"missing manifest",
       [](const SessionFolder& s) { fs::remove(s.dir / "manifest.json"); },
       {"manifest.json missing"}},
      {"manifest that is a folder",
       [](const SessionFolder& s) {
         fs::remove(s.dir / "manifest.json");
         // The name exists but is no file, and the finding is the same as for no manifest at all.
         fs::create_directory(s.dir / "manifest.json");
       },
       {"manifest.json missing"}},
  };
}

}  // namespace zvaudit_test
