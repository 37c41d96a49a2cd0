#include "zvaudit/event_log.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

#include "support/record_fields.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace zvaudit::event_log {

namespace {

namespace json = support::json;
using support::record::field;

// One field table for both record types, so that both read the same lines.
template <class R>
constexpr auto kEventFields = support::record::Table{
    "EventRecord",
    field<&R::seq>("seq"),
    field<&R::ts>("ts"),
    field<&R::event_type>("event_type"),
    field<&R::prev_hash>("prev_hash"),
    field<&R::event_hash>("event_hash"),
    field<&R::payload>("payload"),
};

std::expected<void, AuditError> check_text(std::string_view name, std::string_view text) {
  if (support::utf8::valid(text)) return {};
  return std::unexpected(AuditError::json(fmt::format("`{}` is not valid UTF-8", name)));
}

// The hash input from its parts, the one layout of it: the members in key order, every text
// already UTF-8, the payload in canonical form, given piece by piece to `out`, which writes
// framing as it is (raw) and texts as JSON strings (text), and told when the input is whole
// (end), while the pieces are still valid.
template <class Out>
void lay_out_input(Out& out, std::uint64_t seq, std::string_view ts, std::string_view event_type,
                   std::string_view prev_hash, std::string_view canonical_payload) {
  char digits[20];
  const std::string_view seq_text(digits, std::to_chars(digits, digits + sizeof digits, seq).ptr);
  out.raw(R"({"event_type":)");
  out.text(event_type);
  out.raw(R"(,"payload":)");
  out.raw(canonical_payload);
  out.raw(R"(,"prev_hash":)");
  out.text(prev_hash);
  out.raw(R"(,"seq":)");
  out.raw(seq_text);
  out.raw(R"(,"ts":)");
  out.text(ts);
  out.raw("}");
  out.end();
}

// Writes the input with its texts quoted and escaped as the JSON writers do.
struct EscapedInput {
  std::string& out;
  void raw(std::string_view bytes) { out += bytes; }
  void text(std::string_view text) { json::append_string(out, text); }
  void end() {}
};

// Writes the input of texts known to need no escapes: its pieces are gathered, then copied in
// one go into a buffer of the right size, no text looked at again.
class PlainInput {
 public:
  explicit PlainInput(std::string& out) : out_(out) {}
  void raw(std::string_view bytes) { parts_[count_++] = bytes; }
  void text(std::string_view text) {
    raw("\"");
    raw(text);
    raw("\"");
  }
  void end() {
    std::size_t size = 0;
    for (std::size_t i = 0; i < count_; ++i) size += parts_[i].size();
    out_.resize(size);
    char* at = out_.data();
    for (std::size_t i = 0; i < count_; ++i) {
      std::memcpy(at, parts_[i].data(), parts_[i].size());
      at += parts_[i].size();
    }
  }

 private:
  std::string& out_;
  std::array<std::string_view, 17> parts_;  // eight of framing, three texts in their quotes
  std::size_t count_ = 0;
};

void build_input(std::string& out, std::uint64_t seq, std::string_view ts,
                 std::string_view event_type, std::string_view prev_hash,
                 std::string_view canonical_payload) {
  out.clear();
  EscapedInput input{out};
  lay_out_input(input, seq, ts, event_type, prev_hash, canonical_payload);
}

bool blank(std::string_view line) {
  // Records start with a bracket; only other lines need the Unicode test.
  if (!line.empty() && (line[0] == '{' || line[0] == '[')) return false;
  return support::utf8::trim_white_space(line).empty();
}

// The front of `line` as the writer writes it, taken off as it is matched.
bool take(std::string_view& line, std::string_view literal) {
  if (!line.starts_with(literal)) return false;
  line.remove_prefix(literal.size());
  return true;
}

// A text without escapes, up to its closing quotation mark.
bool take_plain_text(std::string_view& line, std::string_view& out) {
  const std::size_t end = json::plain_text_end(line);
  // The scan may also stop at something other than the closing mark, such as an escape. The text
  // is then refused here and the line is left to the full reader.
  if (end == line.size() || line[end] != '"') return false;
  out = line.substr(0, end);
  line.remove_prefix(end + 1);
  return true;
}

bool take_u64(std::string_view& line, std::uint64_t& out) {
  std::size_t end = 0;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  // JSON allows no leading zeros, so "0" passes while "07" and a missing number do not.
  if (end == 0 || (line[0] == '0' && end > 1)) return false;
  const auto [at, ec] = std::from_chars(line.data(), line.data() + end, out);
  // A number above the 64-bit range is refused rather than wrapped.
  if (ec != std::errc()) return false;
  line.remove_prefix(end);
  return true;
}

}  // namespace

Value to_json(const EventRecord& record) {
  return json::write_record(record, kEventFields<EventRecord>);
}

bool read_json(json::Reader& r, EventRecord& out) {
  return json::read_record(r, out, kEventFields<EventRecord>);
}

bool read_json(json::Reader& r, CanonicalPayload& out) {
  // One `CanonicalPayload` serves many lines, so the text of the line before must go first.
  out.text.clear();
  return out.copier.copy(r, out.text);
}

bool read_json(json::Reader& r, HashedEvent& out) {
  return json::read_record(r, out, kEventFields<HashedEvent>);
}

// Matches the exact member order and spacing that the writer produces and copies nothing: the
// texts in `out` are views into `line` and last only as long as its buffer. On false, `out` may be
// partly filled and must not be used.
bool read_written_line(std::string_view line, LogEntry& out) {
  if (!(take(line, R"({"seq":)") && take_u64(line, out.seq) && take(line, R"(,"ts":")") &&
        take_plain_text(line, out.ts) && take(line, R"(,"event_type":")") &&
        take_plain_text(line, out.event_type) && take(line, R"(,"prev_hash":")") &&
        take_plain_text(line, out.prev_hash) && take(line, R"(,"event_hash":")") &&
        take_plain_text(line, out.event_hash) && take(line, R"(,"payload":)") &&
        line.ends_with('}'))) {
    return false;
  }
  // This brace closes the record; what remains is the payload alone.
  line.remove_suffix(1);
  // The record itself is one level of nesting.
  if (!json::is_canonical(line, json::kMaxDepth - 1)) return false;
  // The payload was just checked to be canonical, so its bytes can enter the hash input as they
  // stand. `plain` tells the hasher that the other texts need no escaping either.
  out.payload = line;
  out.plain = true;
  return true;
}

std::expected<std::string, AuditError> hash_input(std::uint64_t seq, std::string_view ts,
                                                  std::string_view event_type,
                                                  std::string_view prev_hash,
                                                  const Value& payload) {
  for (auto [name, text] :
       {std::pair{"ts", ts}, {"event_type", event_type}, {"prev_hash", prev_hash}}) {
    // Checked before the input is built, because `build_input` relies on UTF-8 and has no way to
    // report a failure.
    if (auto checked = check_text(name, text); !checked) return std::unexpected(checked.error());
  }
  auto canonical = json::write_canonical(payload);
  if (!canonical) {
    return std::unexpected(AuditError::json("the payload holds a text that is not valid UTF-8"));
  }
  std::string out;
  build_input(out, seq, ts, event_type, prev_hash, *canonical);
  return out;
}

std::expected<std::string, AuditError> event_hash(std::uint64_t seq, std::string_view ts,
                                                  std::string_view event_type,
                                                  std::string_view prev_hash,
                                                  const Value& payload) {
  auto input = hash_input(seq, ts, event_type, prev_hash, payload);
  if (!input) return std::unexpected(input.error());
  return support::digest::sha256_hex(*input);
}

// The returned view points into this object and is overwritten by the next call, so compare or
// copy it before hashing again.
std::string_view EventHasher::hash(std::uint64_t seq, std::string_view ts,
                                   std::string_view event_type, std::string_view prev_hash,
                                   std::string_view canonical_payload) {
  build_input(input_, seq, ts, event_type, prev_hash, canonical_payload);
  return finish();
}

std::string_view EventHasher::hash(const LogEntry& entry) {
  // A line as the writer wrote it: its texts need no escapes, so they are not looked at again.
  if (!entry.plain) {
    return hash(entry.seq, entry.ts, entry.event_type, entry.prev_hash, entry.payload);
  }
  PlainInput input(input_);
  lay_out_input(input, entry.seq, entry.ts, entry.event_type, entry.prev_hash, entry.payload);
  return finish();
}

std::string_view EventHasher::finish() {
  sha_.reset();
  sha_.update(input_);
  const auto digest = sha_.finish();
  support::digest::to_hex(digest.data(), digest.size(), hex_.data());
  return std::string_view(hex_.data(), hex_.size());
}

// Adds one record to the end of the chain. The hash is computed over the sorted payload and the
// hash of the previous record, then the line is written, and only after that does the chain move
// on.
std::expected<EventRecord, AuditError> SessionWriter::append(std::string_view event_type,
                                                             Value payload) {
  ++seq_;
  EventRecord record{seq_,
                     support::time::format(support::time::now(), support::time::Style::Millis),
                     std::string(event_type),
                     prev_hash_,
                     "",
                     std::move(payload)};
  // Sorted in the record itself, so the written line has its payload keys in the order that is
  // hashed and the reader can take the payload without rebuilding it.
  json::sort_keys(record.payload);
  auto hash =
      event_hash(record.seq, record.ts, record.event_type, record.prev_hash, record.payload);
  if (!hash) return std::unexpected(hash.error());
  record.event_hash = std::move(*hash);

  // Opened for every record and never created here: a log that has disappeared during the session
  // is an error, not a new empty file.
  auto file = support::lines::Appender::open(events_path_, support::lines::Open::Existing);
  if (!file) return std::unexpected(AuditError::io(file.error()));
  // The line and its "\n" go out in one write; a failure there is a failure of the record.
  if (auto written = file->append(json::write_compact(to_json(record))); !written) {
    return std::unexpected(AuditError::json(written.error().text));
  }
  if (auto closed = file->close(); !closed) return std::unexpected(AuditError::io(closed.error()));
  // Moved on only after both write and close succeeded, so the next record never links to one
  // whose writing was reported as failed.
  prev_hash_ = record.event_hash;
  return record;
}

std::expected<LogReader, AuditError> LogReader::open(const std::filesystem::path& path) {
  auto lines =
      support::lines::Reader::open_regular(path, support::lines::Ends::CrLf, kMaxLineBytes);
  if (!lines) return std::unexpected(AuditError::io(lines.error()));
  return LogReader(std::move(*lines));
}

// Gives the next line that is not blank, or nothing at the end of the log. UTF-8 is checked before
// blankness, since the white space test works on decoded text.
std::expected<std::optional<std::string_view>, AuditError> LogReader::next_line() {
  for (;;) {
    auto line = lines_.next();
    if (!line) return std::unexpected(AuditError::io(line.error()));
    if (!*line) return std::nullopt;
    if (!support::utf8::valid(**line)) {
      return std::unexpected(
          AuditError::io(fmt::format("line {} is not valid UTF-8", lines_.line_number())));
    }
    if (!blank(**line)) return *line;
  }
}

AuditError LogReader::settle(AuditError record_error) {
  for (;;) {
    auto line = next_line();
    if (!line) return line.error();
    if (!*line) return record_error;
  }
}

AuditError LogReader::record_error(support::json::Reader& r) {
  // Each line is read on its own; the place is given in the log's own lines. A number too wide
  // to be hashed as written is a fault of its line as a whole.
  const json::ReadError e = r.take_error();
  if (e.description == json::kIntegerOutOfRange) {
    return settle(
        AuditError::json(fmt::format("{} at line {}", e.description, lines_.line_number())));
  }
  return settle(AuditError::json(
      fmt::format("{} at line {} column {}", e.description, lines_.line_number(), e.column)));
}

std::expected<bool, AuditError> LogReader::next(EventRecord& out) {
  auto line = next_line();
  if (!line) return std::unexpected(line.error());
  if (!*line) return false;
  json::Reader r(**line, json::WideIntegers::Refuse);
  if (!read_json(r, out) || !r.finish()) return std::unexpected(record_error(r));
  return true;
}

std::expected<bool, AuditError> LogReader::next(LogEntry& out) {
  // Lines as the writer wrote them are taken as they stand; any other is read in full.
  auto line = next_line();
  if (!line) return std::unexpected(line.error());
  if (!*line) return false;
  if (read_written_line(**line, out)) return true;
  if (!decoded_) decoded_ = std::make_unique<HashedEvent>();
  json::Reader r(**line, json::WideIntegers::Refuse);
  if (!read_json(r, *decoded_) || !r.finish()) return std::unexpected(record_error(r));
  const HashedEvent& d = *decoded_;
  out = LogEntry{d.seq, d.ts, d.event_type, d.prev_hash, d.event_hash, d.payload.text, false};
  return true;
}

// All or nothing: one bad line fails the whole load, and the records before it are dropped.
std::expected<std::vector<EventRecord>, AuditError> load_events(const std::filesystem::path& path) {
  auto reader = LogReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  std::vector<EventRecord> records;
  for (;;) {
    EventRecord record;
    auto more = reader->next(record);
    if (!more) return std::unexpected(more.error());
    if (!*more) return records;
    records.push_back(std::move(record));
  }
}

}  // namespace zvaudit::event_log
