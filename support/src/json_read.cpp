/*
 * Parses JSON by moving a cursor forward over the text, with peek() choosing a scanner by the next
 * byte. Callers pull what they expect: begin_object, then next_key, value_follows and one value in
 * turn until `done`; arrays loop over next_element, and finish() rejects leftovers. The first
 * failure is stored with its position, and later reads return false until take_error() clears it.
 * Strings and numbers come out as views, either into the text or into the shared scratch_ buffer,
 * so a key must be used or copied before another string is scanned. The free functions and
 * RecordCursor build typed values, variants and records on these calls.
 */
#include "support/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <unordered_map>

#include "support/utf8.hpp"

namespace support::json {

namespace {

// These four bytes are the only whitespace JSON allows; a form feed, for instance, is reported as
// an unexpected character.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr std::string_view kExpectNull = "null";
constexpr std::string_view kExpectSingleKeyMap = "map with a single key";
constexpr std::string_view kExpectI64 = "i64";
constexpr std::string_view kExpectU32 = "u32";
constexpr std::string_view kExpectAny = "any valid JSON value";

// Returns -1 for a byte that is not a hex digit, which scan_string turns into an "invalid escape"
// error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte holds the top bits and each following byte six more: 0x20ac becomes e2 82 ac.
// Surrogates are not checked for here; scan_string combines or rejects them before it calls this.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::string ReadError::message() const {
  return fmt::format("{} at line {} column {}", description, line, column);
}

ReadError Reader::take_error() {
  if (!error_) return ReadError{read::Problem::Syntax, "no error", 0, 0};
  ReadError e = std::move(*error_);
  error_.reset();
  return e;
}

// Returns false in every case, so that callers can write `return fail(...)`. The first error wins:
// a later one, often just a result of the first, is dropped.
bool Reader::fail(read::Problem problem, std::string description) {
  if (error_) return false;
  // Line and column of the last byte read: counted only now, when they are needed.
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  // Callers step over the offending byte before they fail, so the count includes it: for `[1 2]`
  // the missing comma is reported at column 4, the place of the 2. Columns count bytes, not
  // characters.
  std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  error_ = ReadError{problem, std::move(description), line, column};
  return false;
}

bool Reader::syntax(std::string_view description) {
  return fail(read::Problem::Syntax, std::string(description));
}

// Called just after an opening bracket is consumed. The test comes before the increment, so depth_
// can reach kMaxDepth itself and first_member_ needs an entry at that index.
bool Reader::enter() {
  if (depth_ >= kMaxDepth) return fail(read::Problem::TooDeep, std::string(read::kTooDeep));
  ++depth_;
  first_member_[depth_] = true;
  return true;
}

void Reader::skip_spaces() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

bool Reader::skip_whitespace_to_value() {
  skip_spaces();
  if (pos_ >= text_.size()) return syntax("EOF while parsing a value");
  return true;
}

// Skips whitespace but leaves the value's first byte unread, so it can be called again with the
// same answer. The kind is a guess from that byte alone: `nope` counts as Null here and fails
// later in scan_literal.
std::optional<Kind> Reader::peek() {
  if (error_) return std::nullopt;
  if (!skip_whitespace_to_value()) return std::nullopt;
  char c = text_[pos_];
  switch (c) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      // Stepping over the bad byte puts it inside the range that fail() counts, so the column
      // points at it.
      ++pos_;
      syntax("expected value");
      return std::nullopt;
  }
}

// At the opening quotation mark. The view points into the text when the string has no escapes,
// else into scratch_.
bool Reader::scan_string(std::string_view& out) {
  ++pos_;  // the opening quotation mark
  std::size_t start = pos_;
  bool escaped = false;
  for (;;) {
    // Fast run over plain bytes.
    std::size_t run = pos_;
    // The run stops at a quotation mark, a backslash, a control byte or the start of a multi-byte
    // sequence; each is handled below, and then the loop starts a new run.
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    // Until the first escape nothing is copied, since the result can be a slice of the text. After
    // it, every run must go to scratch_ or it would be missing from the result.
    if (escaped) scratch_.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return syntax("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      // A view into scratch_ lasts only until the next string with an escape is scanned, because
      // that one overwrites the buffer.
      out = escaped ? std::string_view(scratch_) : text_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      ++pos_;
      return syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      // Multi-byte characters are validated here, so a malformed sequence ends the parse instead
      // of reaching the caller. The bytes themselves are kept as they are.
      auto sequence = utf8::decode(text_, pos_);
      if (!sequence) {
        ++pos_;
        return syntax("invalid unicode code point");
      }
      if (escaped) scratch_.append(text_.substr(pos_, sequence->length));
      pos_ += sequence->length;
      continue;
    }
    // A reverse solidus.
    if (!escaped) {
      // At the first escape the plain part read so far moves to scratch_: for `ab\nc` that is
      // `ab`, to which the newline and then `c` are added. assign() also drops what an earlier
      // string left there.
      escaped = true;
      scratch_.assign(text_.substr(start, pos_ - start));
    }
    ++pos_;
    if (pos_ >= text_.size()) return syntax("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits into `v`, high digit first, and reports running out of
        // text separately from a wrong digit.
        auto hex4 = [&](std::uint32_t& v) {
          v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return syntax("EOF while parsing a string");
            int h = hex_value(text_[pos_++]);
            if (h < 0) return syntax("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        // A low surrogate is valid only as the second half of a pair, and a pair is consumed whole
        // below, so one met here stands alone.
        if (cp >= 0xdc00 && cp <= 0xdfff) return syntax("lone leading surrogate in hex escape");
        if (cp >= 0xd800 && cp <= 0xdbff) {
          for (char expected : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return syntax("EOF while parsing a string");
            if (text_[pos_] != expected) {
              ++pos_;
              return syntax("unexpected end of hex escape");
            }
            ++pos_;
          }
          std::uint32_t low = 0;
          if (!hex4(low)) return false;
          if (low < 0xdc00 || low > 0xdfff) return syntax("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        return syntax("invalid escape");
    }
  }
}

// At the first character of a number.
bool Reader::scan_number(std::string_view& raw) {
  std::size_t start = pos_;
  // Reads past the end yield a zero byte, which matches no digit, sign, point or exponent, so the
  // checks below need no bounds test of their own.
  auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
  // Demands at least one digit, then takes all that follow. This is what refuses `-`, `1.` and
  // `1e`, with an end-of-text error if nothing comes after them.
  auto digits = [&]() {
    if (!is_digit(at(pos_))) {
      if (pos_ >= text_.size()) return syntax("EOF while parsing a value");
      ++pos_;
      return syntax("invalid number");
    }
    while (is_digit(at(pos_))) ++pos_;
    return true;
  };
  if (at(pos_) == '-') ++pos_;
  // A leading zero must be the whole integer part: `0`, `0.5` and `-0` pass, `01` does not.
  if (at(pos_) == '0') {
    ++pos_;
    if (is_digit(at(pos_))) {
      ++pos_;
      return syntax("invalid number");
    }
  } else if (!digits()) {
    return false;
  }
  if (at(pos_) == '.') {
    ++pos_;
    if (!digits()) return false;
  }
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    ++pos_;
    if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
    if (!digits()) return false;
  }
  // Only the spelling is checked; the conversion and its range are left to the caller. The number
  // ends at the first byte that cannot belong to it, so in `12x` the `x` is left for the next call
  // to reject.
  raw = text_.substr(start, pos_ - start);
  return true;
}

// Does not look at what follows the word: `nullx` matches here, and the `x` fails in the next call
// that expects a comma, a bracket or the end.
bool Reader::scan_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) return syntax("EOF while parsing a value");
    if (text_[pos_++] != c) return syntax("expected ident");
  }
  return true;
}

// Reads the unwanted value so that the error can name what was found and its position falls after
// it. A malformed value reports its own syntax error instead. For an object or array only the
// opening bracket is consumed.
bool Reader::fail_invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  std::string found;
  switch (*kind) {
    case Kind::Object:
      ++pos_;
      found = read::kFoundMap;
      break;
    case Kind::Array:
      ++pos_;
      found = read::kFoundSequence;
      break;
    case Kind::String: {
      std::string_view s;
      if (!scan_string(s)) return false;
      found = read::found_string(s);
      break;
    }
    case Kind::Number: {
      std::string_view raw;
      if (!scan_number(raw)) return false;
      // The spelling decides, not the value: `1.0` and `1e3` count as floats although both are
      // whole numbers.
      bool integer = raw.find_first_of(".eE") == std::string_view::npos;
      found = integer ? read::found_integer(raw) : read::found_float(raw);
      break;
    }
    case Kind::Bool: {
      bool value = text_[pos_] == 't';
      if (!scan_literal(value ? "true" : "false")) return false;
      found = read::found_bool(value);
      break;
    }
    case Kind::Null:
      if (!scan_literal("null")) return false;
      found = read::kFoundNull;
      break;
  }
  return fail(read::Problem::InvalidType, read::invalid_type(found, expected));
}

bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::String) return fail_invalid_type(expected);
  return scan_string(out);
}

// Copies the text, so unlike the view from read_string_view the result survives later reads.
bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view view;
  if (!read_string_view(view, expected)) return false;
  out.assign(view);
  return true;
}

bool Reader::read_number(std::string_view& raw, std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::Number) return fail_invalid_type(expected);
  return scan_number(raw);
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::Bool) return fail_invalid_type(expected);
  // `out` is set from the first letter before the word is checked, so it means something only when
  // the call returns true.
  out = text_[pos_] == 't';
  return scan_literal(out ? "true" : "false");
}

// A value other than null is left unread with `is_null` false, so the caller can go on to read it
// or name it in an error.
bool Reader::read_null_if_present(bool& is_null) {
  auto kind = peek();
  if (!kind) return false;
  is_null = *kind == Kind::Null;
  if (is_null) return scan_literal("null");
  return true;
}

bool Reader::begin_object(std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::Object) return fail_invalid_type(expected);
  ++pos_;
  return enter();
}

bool Reader::begin_array(std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::Array) return fail_invalid_type(expected);
  ++pos_;
  return enter();
}

// Objects and arrays alike: reads up to the next member, or the closing bracket (`done`).
bool Reader::next_member(char close, std::string_view eof, std::string_view separator, bool& done) {
  if (error_) return false;
  done = false;
  skip_spaces();
  if (pos_ >= text_.size()) return syntax(eof);
  const bool first = first_member_[depth_];
  // The flag is kept per depth, so coming back from a nested container still finds the outer one
  // past its first member and expecting a comma.
  first_member_[depth_] = false;
  if (text_[pos_] == close) {
    ++pos_;
    leave();
    done = true;
    return true;
  }
  // No comma is due before the first member. In `[,1]` the comma is therefore left in place, and
  // reading the element fails with "expected value".
  if (first) return true;
  if (text_[pos_++] != ',') return syntax(separator);
  skip_spaces();
  if (pos_ >= text_.size()) return syntax("EOF while parsing a value");
  // A closing bracket straight after a comma, as in `[1,]`, gets its own error here rather than
  // being taken as the end.
  if (text_[pos_] == close) {
    ++pos_;
    return syntax("trailing comma");
  }
  return true;
}

bool Reader::next_key(std::string_view& key, bool& done) {
  if (!next_member('}', "EOF while parsing an object", "expected `,` or `}`", done)) return false;
  if (done) return true;
  // next_member returned true without `done`, so there is a byte at pos_ to look at.
  if (text_[pos_] != '"') {
    ++pos_;
    return syntax("key must be a string");
  }
  return scan_string(key);
}

// Must be called between next_key and reading the value; next_key leaves the cursor just after the
// key's closing quotation mark.
bool Reader::value_follows() {
  if (error_) return false;
  skip_spaces();
  if (pos_ >= text_.size()) return syntax("EOF while parsing an object");
  if (text_[pos_++] != ':') return syntax("expected `:`");
  return true;
}

bool Reader::next_element(bool& done) {
  return next_member(']', "EOF while parsing a list", "expected `,` or `]`", done);
}

// Checks the syntax of the value fully while building nothing, so broken JSON under an ignored key
// still fails. Number ranges are not checked.
bool Reader::skip_value() {
  // Recursion is bounded by the depth limit.
  auto kind = peek();
  if (!kind) return false;
  switch (*kind) {
    case Kind::Object:
      ++pos_;
      if (!enter()) return false;
      for (;;) {
        std::string_view key;
        bool done = false;
        if (!next_key(key, done)) return false;
        if (done) return true;
        if (!value_follows() || !skip_value()) return false;
      }
    case Kind::Array:
      ++pos_;
      if (!enter()) return false;
      for (;;) {
        bool done = false;
        if (!next_element(done)) return false;
        if (done) return true;
        if (!skip_value()) return false;
      }
    case Kind::String: {
      std::string_view s;
      return scan_string(s);
    }
    case Kind::Number: {
      std::string_view raw;
      return scan_number(raw);
    }
    case Kind::Bool:
      return scan_literal(text_[pos_] == 't' ? "true" : "false");
    case Kind::Null:
      return scan_literal("null");
  }
  return false;
}

// To be called after the top-level value: whitespace may follow it, but any other byte is an
// error.
bool Reader::finish() {
  if (error_) return false;
  skip_spaces();
  if (pos_ < text_.size()) {
    ++pos_;
    return fail(read::Problem::Trailing, std::string(read::kTrailing));
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view raw) {
  if (raw.empty() || !is_digit(raw[0])) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // The whole text must be used and fit: 18446744073709551615 is accepted, one more gives nullopt,
  // and so does `12.5`.
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return value;
}

bool read_json(Reader& r, std::string& out) {
  return r.read_string(out);
}

namespace {
// An unsigned integer no greater than `max`; `expected` names the type in the error texts.
bool read_unsigned(Reader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  std::string_view raw;
  if (!r.read_number(raw, expected)) return false;
  if (raw.find_first_of(".eE") != std::string_view::npos) {
    return r.fail(read::Problem::InvalidType, read::invalid_type(read::found_float(raw), expected));
  }
  auto value = parse_u64(raw);
  // A negative or oversized integer is a bad value, while a fraction or exponent above is a bad
  // type. For a 32-bit target `-5` and `4294967296` both end here.
  if (!value || *value > max) {
    return r.fail(read::Problem::InvalidValue,
                  read::invalid_value(read::found_integer(raw), expected));
  }
  out = *value;
  return true;
}
}  // namespace

bool read_json(Reader& r, std::uint64_t& out) {
  return read_unsigned(r, UINT64_MAX, read::kExpectU64, out);
}

bool read_json(Reader& r, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!read_unsigned(r, UINT32_MAX, kExpectU32, value)) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool read_json(Reader& r, std::int64_t& out) {
  std::string_view raw;
  if (!r.read_number(raw, kExpectI64)) return false;
  if (raw.find_first_of(".eE") != std::string_view::npos) {
    return r.fail(read::Problem::InvalidType,
                  read::invalid_type(read::found_float(raw), kExpectI64));
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // `-0` would convert to plain 0 and lose its sign, so it is refused as an integer.
  if (ec != std::errc() || end != raw.data() + raw.size() || raw == "-0") {
    return r.fail(read::Problem::InvalidValue,
                  read::invalid_value(read::found_integer(raw), kExpectI64));
  }
  out = value;
  return true;
}

bool read_json(Reader& r, bool& out) {
  return r.read_bool(out);
}

bool read_number_value(Reader& r, Value& out) {
  std::string_view raw;
  if (!r.read_number(raw, kExpectAny)) return false;
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    // Unsigned is tried first, so 5 is stored unsigned and -5 falls through to the signed attempt.
    if (auto u = parse_u64(raw)) {
      out = *u;
      return true;
    }
    std::int64_t i = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), i);
    if (ec == std::errc() && end == raw.data() + raw.size() && raw != "-0") {
      out = i;
      return true;
    }
    // Reached by integers that fit neither 64-bit type, and by `-0`. Unless the reader refuses
    // wide integers, 18446744073709551616 goes on to become a double; `-0` always does, which
    // keeps its sign.
    if (r.wide_integers() == WideIntegers::Refuse && raw != "-0") {
      return r.fail(read::Problem::InvalidValue, std::string(kIntegerOutOfRange));
    }
  }
  double d = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  // A number too large for a double, such as 1e999, is an error rather than infinity.
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return r.fail(read::Problem::InvalidValue,
                  read::invalid_value(read::found_float(raw), "a finite number"));
  }
  out = d;
  return true;
}

// Builds the value recursively, with nesting bounded by the depth check in begin_object and
// begin_array. On failure `out` may hold the part read so far.
bool read_json(Reader& r, Value& out) {
  auto kind = r.peek();
  if (!kind) return false;
  switch (*kind) {
    case Kind::Object: {
      if (!r.begin_object(kExpectAny)) return false;
      out = Value::object();
      // Looking a key up in the object is a scan; an index keeps large objects linear. A key
      // given twice keeps its first place and its last value.
      ObjectMembers& list = members(out);
      // Maps each key to its position in `list`. Positions stay valid because members are only
      // appended or overwritten in place.
      std::unordered_map<std::string, std::size_t> index;
      for (;;) {
        std::string_view key;
        bool done = false;
        if (!r.next_key(key, done)) return false;
        if (done) return true;
        // The key is copied before the value is read, since an escaped string inside the value
        // would overwrite scratch_ under the view.
        std::string owned(key);
        Value member;
        if (!r.value_follows() || !read_json(r, member)) return false;
        auto [at, added] = index.try_emplace(owned, list.size());
        if (added) {
          list.emplace_back(std::move(owned), std::move(member));
        } else {
          // For {"a":1,"b":2,"a":3} the third member lands in slot 0, giving a = 3, b = 2.
          list[at->second].second = std::move(member);
        }
      }
    }
    case Kind::Array: {
      if (!r.begin_array(kExpectAny)) return false;
      out = Value::array();
      for (;;) {
        bool done = false;
        if (!r.next_element(done)) return false;
        if (done) return true;
        Value element;
        if (!read_json(r, element)) return false;
        out.push_back(std::move(element));
      }
    }
    case Kind::String: {
      std::string text;
      if (!r.read_string(text)) return false;
      out = std::move(text);
      return true;
    }
    case Kind::Number:
      return read_number_value(r, out);
    case Kind::Bool: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case Kind::Null: {
      bool is_null = false;
      if (!r.read_null_if_present(is_null)) return false;
      out = nullptr;
      return true;
    }
  }
  return false;
}

// Accepts a name as a plain string or as the single key of an object whose value is null. `index`
// is the position in `names` and is meaningful only when the call returns true.
bool read_variant(Reader& r, std::span<const std::string_view> names, std::string_view expected,
                  std::size_t& index) {
  auto find = [&](std::string_view text) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return names.size();
  };
  auto kind = r.peek();
  if (!kind) return false;
  if (*kind == Kind::String) {
    std::string_view text;
    if (!r.read_string_view(text)) return false;
    index = find(text);
    if (index == names.size()) {
      return r.fail(read::Problem::UnknownVariant, read::unknown_variant(text, names));
    }
    return true;
  }
  if (*kind != Kind::Object) return r.fail_invalid_type(expected);
  // The tagged form: {"name": null}.
  if (!r.begin_object(expected)) return false;
  std::string_view key;
  bool done = false;
  if (!r.next_key(key, done)) return false;
  if (done)
    return r.fail(read::Problem::InvalidLength, read::invalid_length(0, kExpectSingleKeyMap));
  index = find(key);
  if (index == names.size()) {
    return r.fail(read::Problem::UnknownVariant, read::unknown_variant(key, names));
  }
  bool is_null = false;
  if (!r.value_follows() || !r.read_null_if_present(is_null)) return false;
  // read_null_if_present left the value unread, so fail_invalid_type can still read it and
  // describe it.
  if (!is_null) return r.fail_invalid_type(kExpectNull);
  std::uint64_t members = 1;
  // Further members are read to the end before they are rejected, so the error can give the real
  // count and a syntax error among them comes first. {"a":null,"b":1} reports a length of 2.
  for (;;) {
    if (!r.next_key(key, done)) return false;
    if (done) break;
    ++members;
    if (!r.value_follows() || !r.skip_value()) return false;
  }
  if (members != 1) {
    return r.fail(read::Problem::InvalidLength, read::invalid_length(members, kExpectSingleKeyMap));
  }
  return true;
}

namespace detail {

// Records come either as an object or as an array in column order; `keyed` tells the caller which
// of the two sets of calls below to continue with.
bool RecordCursor::begin() {
  auto kind = r.peek();
  if (!kind) return false;
  // The expectation texts are only formed when they are needed.
  if (*kind == Kind::Object) {
    keyed = true;
    return r.begin_object({});
  }
  if (*kind == Kind::Array) {
    keyed = false;
    return r.begin_array({});
  }
  return r.fail_invalid_type(read::struct_expectation(rules.name));
}

// Moves to the value of the next declared field and sets `index` to its column; `index` equal to
// fields.size() means the object has ended. The caller must read that value before calling again.
bool RecordCursor::next_keyed(std::size_t& index) {
  for (;;) {
    std::string_view key;
    bool done = false;
    if (!r.next_key(key, done)) return false;
    if (done) {
      index = fields.size();
      return true;
    }
    const std::size_t i = fields.find(key);
    if (i == fields.size()) {
      if (rules.undeclared == record::UndeclaredKeys::Reject) {
        return r.fail(read::Problem::UndeclaredKey,
                      read::undeclared_key(key, record::keys(fields.columns())));
      }
      // An ignored key still has its value parsed, which leaves the cursor at the next comma or
      // bracket.
      if (!r.value_follows() || !r.skip_value()) return false;
      continue;
    }
    // Marking fails if the field was already seen, so a repeated key is rejected before its value
    // is read. check_missing relies on the same marks.
    if (!fields.mark(i)) {
      return r.fail(read::Problem::DuplicateField, read::duplicate_field(fields[i].key));
    }
    index = i;
    return r.value_follows();
  }
}

// Belongs after next_keyed has reported the end; before that, fields still to come would count as
// missing.
bool RecordCursor::check_missing() {
  const std::size_t missing = fields.first_missing();
  if (missing == fields.size()) return true;
  return r.fail(read::Problem::MissingField, read::missing_field(fields[missing].key));
}

// `index` is the column about to be read, and so also the number of elements already read: an
// array of two for three required columns reports length 2. If `more` comes back false the closing
// bracket is already consumed, so end_positional must not follow.
bool RecordCursor::next_positional(std::size_t index, bool& more) {
  bool done = false;
  if (!r.next_element(done)) return false;
  more = !done;
  if (!done || record::may_end_at(fields.columns(), index)) return true;
  return r.fail(
      read::Problem::InvalidLength,
      read::invalid_length(index, read::positional_expectation(rules.name, fields.size())));
}

// Called once every column has been read, to consume the closing bracket.
bool RecordCursor::end_positional() {
  bool done = false;
  if (!r.next_element(done)) return false;
  if (done) return true;
  // Too long: the rest must still be well-formed, and is counted when it is rejected.
  std::uint64_t length = fields.size();
  // Each pass starts with an extra element waiting at the cursor. With three fields and five
  // elements, `length` goes from 3 to 5.
  while (!done) {
    ++length;
    if (!r.skip_value() || !r.next_element(done)) return false;
  }
  if (rules.extra == record::ExtraElements::Ignore) return true;
  return r.fail(
      read::Problem::InvalidLength,
      read::invalid_length(length, read::positional_expectation(rules.name, fields.size())));
}

}  // namespace detail

}  // namespace support::json
