/*
 * Checks the event log's hash, writer and readers against fixed values and against each other. The
 * hash tests reach the same digest by two routes, from a parsed payload value and from the text of
 * a log line. The writer tests append to a file that already exists and follow seq and prev_hash
 * from one record to the next. The loading tests pass whole files to load_events, and refused ones
 * to LogReader as well, which must fail with the same message. Those messages are compared word
 * for word, so a change of wording or column breaks the tests.
 */
#include "zvaudit/event_log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.hpp"
#include "support/json_read.hpp"
#include "support/testing/tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using support::testing::Tree;
using zvaudit::event_log::EventRecord;
using zvaudit::event_log::kZeroHash;
using zvaudit::event_log::load_events;
using zvaudit::event_log::SessionWriter;
using zvaudit_test::read_text;

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. Bad text marks the test as failed and yields a null value.
json::Value parse(std::string_view text) {
  auto value = json::read_document<json::Value>(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

struct Vector {
  std::uint64_t seq;
  std::string ts;
  std::string event_type;
  // Hashed as given. The second vector does not carry the first one's hash, so the vectors are
  // separate cases and not a chain.
  std::string prev_hash;
  std::string payload;  // JSON text, members deliberately out of order
  std::string input;    // the hash input bytes
  std::string hash;
};

// Computed by tests/data/hash_vectors.py with python3's json and hashlib.
const Vector kVectors[] = {
    {1, "2026-01-31T08:15:02.123Z", "session.started", std::string(kZeroHash),
     R"({"audit_session_id":"01890a5d-ac96-774b-bcce-b302099a8057","agent_tool":"codex"})",
     R"({"event_type":"session.started","payload":{"agent_tool":"codex","audit_session_id":"01890a5d-ac96-774b-bcce-b302099a8057"},"prev_hash":"0000000000000000000000000000000000000000000000000000000000000000","seq":1,"ts":"2026-01-31T08:15:02.123Z"})",
     "48a3e7a31e73fbc1e6ab0081f426b264b215762415aba38cdf573364767ee05c"},
    {2, "2026-01-31T08:15:02.456Z", "company.metadata.snapshot",
     "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
     R"({"z":[3,{"b":null,"a":true}],"a":{"y":-7,"x":"\"\\\/\b\f\n\r\t\u0001\u001f)"
     "\x7f"
     R"("},"\u00e9":"caf\u00e9 \u2028 \ud83d\ude00","A":false})",
     R"({"event_type":"company.metadata.snapshot","payload":{"A":false,"a":{"x":"\"\\/\b\f\n\r\t\u0001\u001f)"
     "\x7f"
     R"(","y":-7},"z":[3,{"a":true,"b":null}],")"
     "\xc3\xa9\":\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\"},"
     R"("prev_hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","seq":2,"ts":"2026-01-31T08:15:02.456Z"})",
     "e499daf1c75127bcf57bd2d14d39e9c6b1dbd4254cb1742b4121db8564663f15"},
    {18446744073709551615ull, "2026-12-31T23:59:59.999Z", "heartbeat", std::string(64, 'f'),
     R"({"pid":4242,"elapsed_ms":0,"big":18446744073709551615,"neg":-9223372036854775808})",
     R"({"event_type":"heartbeat","payload":{"big":18446744073709551615,"elapsed_ms":0,"neg":-9223372036854775808,"pid":4242},"prev_hash":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","seq":18446744073709551615,"ts":"2026-12-31T23:59:59.999Z"})",
     "a34758dd567987563f55c2976a484ea87dde8c9c4ce73a445e4cb5ad41d65d7b"},
    {7, "2026-01-31T08:15:09.000Z", "session.aborted", std::string(64, 'a'), "null",
     R"({"event_type":"session.aborted","payload":null,"prev_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","seq":7,"ts":"2026-01-31T08:15:09.000Z"})",
     "131d33ef0f5198a01c338b6f563550b0a2b9a8be8db64e03d2c46f4db4abf1ff"},
};

// The value path (hash_input, event_hash) and the text path of verification (a record line
// read as a HashedEvent, hashed by EventHasher) give the same bytes and hash.
TEST(EventHash, GoldenVectors) {
  for (const Vector& v : kVectors) {
    const json::Value payload = parse(v.payload);
    auto input = zvaudit::event_log::hash_input(v.seq, v.ts, v.event_type, v.prev_hash, payload);
    ASSERT_TRUE(input);
    EXPECT_EQ(*input, v.input);
    // An expected that holds an error compares unequal to a plain string, so a failed hash fails
    // here too.
    EXPECT_EQ(zvaudit::event_log::event_hash(v.seq, v.ts, v.event_type, v.prev_hash, payload),
              v.hash);

    // The payload goes in as written, with its keys out of order, so the reader has to produce the
    // sorted text itself. The event_hash can be "x" because a record's own hash is not part of the
    // hashed bytes.
    const std::string line = R"({"seq":)" + std::to_string(v.seq) + R"(,"ts":")" + v.ts +
                             R"(","event_type":")" + v.event_type + R"(","prev_hash":")" +
                             v.prev_hash + R"(","event_hash":"x","payload":)" + v.payload + "}";
    json::Reader r(line);
    zvaudit::event_log::HashedEvent event;
    ASSERT_TRUE(read_json(r, event) && r.finish()) << line;
    zvaudit::event_log::EventHasher hasher;
    EXPECT_EQ(
        hasher.hash(event.seq, event.ts, event.event_type, event.prev_hash, event.payload.text),
        v.hash);
    // The hasher still holds the bytes of its latest hash, so a wrong digest can be traced to a
    // wrong input.
    EXPECT_EQ(hasher.input(), v.input);
  }
}

// Lines in the written form are read straight from the text, and give exactly what the full
// reader gives; every other line is left to the full reader.
TEST(EventHash, WrittenFormAgreesWithTheFullReader) {
  // Joins the parts without escaping or checking them, so that a case can hold a malformed number,
  // a raw control byte or broken JSON.
  auto line = [](std::string_view seq, std::string_view ts, std::string_view payload) {
    return R"({"seq":)" + std::string(seq) + R"(,"ts":")" + std::string(ts) +
           R"(","event_type":"heartbeat","prev_hash":"p","event_hash":"h","payload":)" +
           std::string(payload) + "}";
  };
  // Together with the record's own object, 127 arrays make 128 open levels, which is still
  // accepted. The case that wraps them once more makes 129 and is refused.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::pair<std::string, bool> cases[] = {
      {line("1", "2026-01-31T08:15:02.123Z", R"({"elapsed_ms":5000,"pid":7})"), true},
      {line("18446744073709551615", "t\xc3\xa9", R"({"a":[null,"\n"],"b":{}})"), true},
      {line("0", "", "null"), true},
      {line("1", "t", deep), true},
      {line("1", "t", "[" + deep + "]"), false},  // too deep for the full reader as well
      {line("1", "t", R"({"pid":7,"elapsed_ms":5000})"), false},
      {line("1", "t", R"({"a":1.5})"), false},
      {line("1", "t", R"({"a": 1})"), false},
      {line("1", "t", R"({"a":1,,b":2})"), false},  // not JSON: refused by the full reader too
      {line("01", "t", "1"), false},
      {line("18446744073709551616", "t", "1"), false},
      {line("-1", "t", "1"), false},
      {line("1", R"(\u0074)", "1"), false},
      {line("1", "t\x01", "1"), false},
      {line("1", "t", "1") + " ", false},
      {R"({"ts":"t","seq":1,"event_type":"e","prev_hash":"p","event_hash":"h","payload":1})",
       false},
      {R"([1,"t","e","p","h",1])", false},
  };
  for (const auto& [text, written] : cases) {
    zvaudit::event_log::LogEntry entry;
    ASSERT_EQ(zvaudit::event_log::read_written_line(text, entry), written) << text;
    if (!written) continue;
    json::Reader r(text);
    zvaudit::event_log::HashedEvent full;
    ASSERT_TRUE(read_json(r, full) && r.finish()) << text;
    EXPECT_EQ(entry.seq, full.seq);
    EXPECT_EQ(entry.ts, full.ts);
    EXPECT_EQ(entry.event_type, full.event_type);
    EXPECT_EQ(entry.prev_hash, full.prev_hash);
    EXPECT_EQ(entry.event_hash, full.event_hash);
    EXPECT_EQ(entry.payload, full.payload.text);
    // Two hashers, because each keeps just its latest input and both inputs are compared below.
    zvaudit::event_log::EventHasher a;
    zvaudit::event_log::EventHasher b;
    EXPECT_EQ(a.hash(entry),
              b.hash(full.seq, full.ts, full.event_type, full.prev_hash, full.payload.text));
    EXPECT_EQ(a.input(), b.input());
  }
}

TEST(EventHash, EveryHashedPartCounts) {
  const json::Value payload = parse(R"({"a":{"b":[1,2]}})");
  const std::string base = *zvaudit::event_log::event_hash(3, "t", "e", "p", payload);
  // Each call differs from the base in one argument. The last turns [1,2] into [2,1]: sorting
  // applies to object keys and not to array elements, so the order within an array changes the
  // hash.
  const std::vector<std::string> changed = {
      *zvaudit::event_log::event_hash(4, "t", "e", "p", payload),
      *zvaudit::event_log::event_hash(3, "u", "e", "p", payload),
      *zvaudit::event_log::event_hash(3, "t", "f", "p", payload),
      *zvaudit::event_log::event_hash(3, "t", "e", "q", payload),
      *zvaudit::event_log::event_hash(3, "t", "e", "p", parse(R"({"a":{"b":[2,1]}})")),
  };
  for (const std::string& hash : changed) EXPECT_NE(hash, base);
}

TEST(EventHash, TextsThatAreNotUtf8CannotBeHashed) {
  json::Value payload = json::Value::object();
  // A value can hold bytes that are not UTF-8; the error comes when it is hashed. The event type
  // is held to the same rule below, where \xc3 starts a two-byte character that never ends.
  payload["cmd"] = std::string("\xff");
  auto hash = zvaudit::event_log::event_hash(1, "t", "e", "p", payload);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().kind, zvaudit::error::AuditError::Kind::Json);
  EXPECT_FALSE(zvaudit::event_log::event_hash(1, "t", "\xc3", "p", json::Value::object()));
}

TEST(SessionWriter, ChainsRecordsAndWritesLinesInFieldOrder) {
  Tree tree;
  // The log has to exist before the first append, because append does not create it.
  tree.file("events.jsonl", "");
  SessionWriter writer(tree.root, tree.root / "events.jsonl");
  auto first = writer.append("session.started", parse(R"({"b":{"y":1,"x":2},"a":"\u00e9"})"));
  ASSERT_TRUE(first) << first.error().message();
  auto second = writer.append("heartbeat", parse(R"({"pid":7,"elapsed_ms":5000})"));
  ASSERT_TRUE(second);

  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->prev_hash, kZeroHash);
  EXPECT_EQ(second->seq, 2u);
  EXPECT_EQ(second->prev_hash, first->event_hash);
  EXPECT_EQ(writer.seq(), 2u);
  EXPECT_EQ(writer.prev_hash(), second->event_hash);
  for (const EventRecord* r : {&*first, &*second}) {
    EXPECT_EQ(r->event_hash, zvaudit::event_log::event_hash(r->seq, r->ts, r->event_type,
                                                            r->prev_hash, r->payload));
    // The form 2026-01-31T08:15:02.123Z has 24 characters: 10 for the date, the T, 12 for the time
    // with milliseconds, and the Z.
    EXPECT_EQ(r->ts.size(), 24u);
    EXPECT_EQ(r->ts.back(), 'Z');
  }
  // The payload is written, and returned, with its keys in order.
  EXPECT_EQ(json::write_compact(first->payload), R"({"a":"é","b":{"x":2,"y":1}})");
  // The time is not known beforehand, so the expected lines are built from the returned records.
  // Fields stand in record order, seq first and payload last, unlike the hash input, where they
  // are sorted by name.
  EXPECT_EQ(read_text(tree.root / "events.jsonl"),
            R"({"seq":1,"ts":")" + first->ts + R"(","event_type":"session.started","prev_hash":")" +
                std::string(kZeroHash) + R"(","event_hash":")" + first->event_hash +
                R"(","payload":{"a":"é","b":{"x":2,"y":1}}})"
                "\n"
                R"({"seq":2,"ts":")" +
                second->ts + R"(","event_type":"heartbeat","prev_hash":")" + first->event_hash +
                R"(","event_hash":")" + second->event_hash +
                R"(","payload":{"elapsed_ms":5000,"pid":7}})"
                "\n");
}

TEST(SessionWriter, FailedAppendsKeepTheChainAtTheLastCompleteEvent) {
  Tree tree;
  tree.file("events.jsonl", "");
  SessionWriter writer(tree.root, tree.root / "events.jsonl");
  auto first = writer.append("session.started", json::Value::object());
  ASSERT_TRUE(first);

  json::Value bad = json::Value::object();
  bad["x"] = std::string("\xfe");
  auto unhashable = writer.append("x", bad);
  ASSERT_FALSE(unhashable);
  EXPECT_EQ(unhashable.error().kind, zvaudit::error::AuditError::Kind::Json);

  // Removing the file after a good append makes the next one fail, which shows that the writer
  // goes back to the path for each append and does not rely on a file kept open.
  fs::remove(tree.root / "events.jsonl");
  auto missing = writer.append("heartbeat", json::Value::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory");
  EXPECT_FALSE(fs::exists(tree.root / "events.jsonl"));  // never created by an append

  // The good append took 1, the unhashable one 2 and the one without a file 3. The previous hash
  // moves on success alone, so it still names the first event.
  EXPECT_EQ(writer.seq(), 3u);  // advanced by each attempt
  EXPECT_EQ(writer.prev_hash(), first->event_hash);
}

// A log written by the writer reads back as the records it returned.
TEST(LoadEvents, ReadsBackWhatTheWriterWrote) {
  Tree tree;
  tree.file("events.jsonl", "");
  SessionWriter writer(tree.root, tree.root / "events.jsonl");
  std::vector<EventRecord> written;
  for (int i = 0; i < 3; ++i) {
    json::Value payload = json::Value::object();
    payload["n"] = i;
    payload["nested"] = parse(R"({"z":null,"a":[true]})");
    written.push_back(*writer.append("heartbeat", payload));
  }
  auto loaded = load_events(tree.root / "events.jsonl");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    // Comparing the JSON text covers all six fields at once. It matches although "z" was given
    // before "a", because the writer returns the payload with sorted keys, just as it wrote it.
    EXPECT_EQ(json::write_compact(to_json((*loaded)[i])), json::write_compact(to_json(written[i])));
  }
}

// The hash fields are single letters and still load: load_events reads records without recomputing
// hashes or checking the chain.
const std::string kRecord1 =
    R"({"seq":1,"ts":"t1","event_type":"a","prev_hash":"p","event_hash":"h","payload":{}})";
const std::string kRecord2 =
    R"({"seq":2,"ts":"t2","event_type":"b","prev_hash":"h","event_hash":"i","payload":null})";

TEST(LoadEvents, ToleratesLineEndsBlankLinesAndOtherForms) {
  Tree tree;
  // Seven lines give four records. The three blank ones hold a lone carriage return, a space with
  // a tab, and the characters U+00A0 and U+3000. The array form takes its six values in record
  // order, and an unknown member such as "extra" is skipped.
  tree.file(
      "events.jsonl",
      kRecord1 + "\r\n\r\n \t\n\xc2\xa0\xe3\x80\x80\n" +  // blank, also in the Unicode sense
          R"(  [2,"t2","b","h","i",{"k":[1]}]  )" + "\r\n" +
          R"({"extra":{"x":1},"payload":7,"event_hash":"j","prev_hash":"i","event_type":"c","ts":"t3","seq":3})" +
          "\n" + kRecord2);  // no "\n" at the end
  auto loaded = load_events(tree.root / "events.jsonl");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 4u);
  EXPECT_EQ((*loaded)[0].event_type, "a");
  EXPECT_EQ((*loaded)[1].seq, 2u);
  EXPECT_EQ(json::write_compact((*loaded)[1].payload), R"({"k":[1]})");
  EXPECT_EQ((*loaded)[2].ts, "t3");
  EXPECT_EQ(json::write_compact((*loaded)[2].payload), "7");
  // This is kRecord2, whose seq of 2 comes after a 3. Records keep the order of the file, and
  // repeated or falling numbers are not refused.
  EXPECT_TRUE((*loaded)[3].payload.is_null());
  EXPECT_EQ((*loaded)[3].event_hash, "i");

  tree.file("empty.jsonl", "");
  auto empty = load_events(tree.root / "empty.jsonl");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(LoadEvents, RefusesTheWholeLogForOneBadLine) {
  const std::tuple<std::string, std::string> cases[] = {
      {kRecord1 + "\nnot json\n", "json error: expected ident at line 2 column 2"},
      {kRecord1 + "\n" + kRecord2 + "x\n", "json error: trailing characters at line 2 column 85"},
      {R"({"seq":1,"ts":"t","event_type":"a","prev_hash":"p","event_hash":"h"})",
       "json error: missing field `payload` at line 1 column 68"},
      {R"({"payload":1,"seq":1,"seq":1})", "json error: duplicate field `seq` at line 1 column 26"},
      // In the written form but for a payload that is not JSON.
      {R"({"seq":1,"ts":"t","event_type":"a","prev_hash":"p","event_hash":"h",)"
       R"("payload":{"a":1,,b":2}})",
       "json error: key must be a string at line 1 column 86"},
      {R"({"seq":-1,"ts":"t","event_type":"a","prev_hash":"p","event_hash":"h","payload":1})",
       "json error: invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"seq":18446744073709551616})",
       "json error: invalid value: integer `18446744073709551616`, expected u64 at line 1 "
       "column 27"},
      {R"({"seq":1.0})",
       "json error: invalid type: floating point `1.0`, expected u64 at line 1 "
       "column 10"},
      {R"({"seq":1,"ts":5})",
       "json error: invalid type: integer `5`, expected a string at line 1 "
       "column 15"},
      {R"([1,"t","a","p","h",{},0])",
       "json error: invalid length 7, expected struct EventRecord with 6 elements at line 1 "
       "column 24"},
      {"[1]",
       "json error: invalid length 1, expected struct EventRecord with 6 elements at line 1 "
       "column 3"},
      {"\"text\"",
       "json error: invalid type: string \"text\", expected struct EventRecord at line 1 "
       "column 6"},
      // Not UTF-8 anywhere: an I/O error, also when a bad record comes before it.
      {kRecord1 + "\n\"\xff\"\n", "io error: line 2 is not valid UTF-8"},
      {"oops\n" + kRecord1 + "\n\xc3\n", "io error: line 3 is not valid UTF-8"},
  };
  Tree tree;
  for (const auto& [content, want] : cases) {
    tree.file("events.jsonl", content);
    auto loaded = load_events(tree.root / "events.jsonl");
    ASSERT_FALSE(loaded) << content;
    EXPECT_EQ(loaded.error().message(), want) << content;
    // Verification's reader refuses the same log with the same text.
    auto reader = zvaudit::event_log::LogReader::open(tree.root / "events.jsonl");
    // Opening succeeds even for a bad log; errors in its content come from next.
    ASSERT_TRUE(reader);
    zvaudit::event_log::LogEntry event;
    std::expected<bool, zvaudit::error::AuditError> more;
    // The reader may hand out good records before it reaches the bad line, so the loop runs until
    // next reports an error or the end. Reaching the end would mean the log was accepted, which
    // the check after the loop rejects.
    do more = reader->next(event);
    while (more && *more);
    ASSERT_FALSE(more) << content;
    EXPECT_EQ(more.error().message(), want) << content;
  }
  auto missing = load_events(tree.root / "missing.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory");
}

}  // namespace
