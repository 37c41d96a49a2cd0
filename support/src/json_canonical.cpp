/*
 * Rewrites JSON into one settled form and tests whether a text already has that form. The copier
 * pulls tokens from a Reader and appends them without whitespace; an object whose keys come out of
 * order is rearranged inside the output when its end is reached. Key lists per depth and the sort
 * buffers are kept between objects, so a copier serves one copy at a time. A Value takes the same
 * path by being dumped and read again, while the test is a separate scan over the raw bytes.
 */
#include "support/json_canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace support::json {

// Appends one value and stops right behind it; the rest of the text is left for the caller's
// `finish`. On false `out` holds a partial result.
bool CanonicalCopier::copy(Reader& r, std::string& out) {
  return value(r, out, 0);
}

// `depth` counts the enclosing objects and picks the entry of `levels_`. An array passes it on
// unchanged because it has no keys to keep; objects in one array use the same entry in turn.
bool CanonicalCopier::value(Reader& r, std::string& out, std::size_t depth) {
  // Recursion is bounded by the reader's depth limit.
  auto kind = r.peek();
  if (!kind) return false;
  switch (*kind) {
    case Kind::Object:
      return object(r, out, depth);
    case Kind::Array: {
      if (!r.begin_array("any valid JSON value")) return false;
      out += '[';
      for (bool first = true;; first = false) {
        bool done = false;
        if (!r.next_element(done)) return false;
        if (done) break;
        if (!first) out += ',';
        if (!value(r, out, depth)) return false;
      }
      out += ']';
      return true;
    }
    case Kind::String: {
      std::string_view text;
      if (!r.read_string_view(text)) return false;
      append_string(out, text);
      return true;
    }
    case Kind::Number: {
      Value number;
      if (!read_number_value(r, number)) return false;
      // Integers beyond 64 bits and -0 have been read as floating point, so they leave here too.
      if (number.is_number_float()) {
        out += write_compact(number);
        return true;
      }
      // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters,
      // and `to_chars` adds no terminator.
      char digits[24];
      const auto written =
          number.is_number_unsigned()
              ? std::to_chars(digits, digits + sizeof digits, number.get<std::uint64_t>())
              : std::to_chars(digits, digits + sizeof digits, number.get<std::int64_t>());
      out.append(digits, written.ptr);
      return true;
    }
    case Kind::Bool: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out += b ? "true" : "false";
      return true;
    }
    case Kind::Null: {
      bool is_null = false;
      if (!r.read_null_if_present(is_null)) return false;
      out += "null";
      return true;
    }
  }
  return false;
}

// Members are written as they come; only an object whose keys are not already in ascending
// order is put in order afterwards.
bool CanonicalCopier::object(Reader& r, std::string& out, std::size_t depth) {
  if (!r.begin_object("any valid JSON value")) return false;
  if (levels_.size() <= depth) levels_.resize(depth + 1);
  levels_[depth].members.clear();
  levels_[depth].keys.clear();
  out += '{';
  const std::size_t body = out.size();
  bool ordered = true;
  for (;;) {
    std::string_view key;
    bool done = false;
    if (!r.next_key(key, done)) return false;
    if (done) break;
    Level& level = levels_[depth];
    Member member{level.keys.size(), key.size(), 0, 0};
    if (!level.members.empty()) {
      const Member& last = level.members.back();
      // Comparing neighbours is enough to prove ascending order. An equal key counts as disorder
      // too, so that `reorder` gets to drop the duplicate.
      if (std::string_view(level.keys).substr(last.key, last.key_size) >= key) ordered = false;
      out += ',';
    }
    // Copied before the value is read, because an escaped string in there overwrites the buffer
    // `key` may point into.
    level.keys.append(key);
    member.begin = out.size();
    append_string(out, key);
    out += ':';
    if (!r.value_follows() || !value(r, out, depth + 1)) return false;
    member.end = out.size();
    levels_[depth].members.push_back(member);  // `level` may have moved with levels_
  }
  if (!ordered) reorder(levels_[depth], out, body);
  out += '}';
  return true;
}

// Sorts member indexes, then copies the members' ranges of `out` in that order. For
// "b":1,"a":2,"b":3 the sorted indexes are 1, 0, 2; index 0 is dropped for the equal key after it,
// leaving "a":2,"b":3. The depths can share `order_` and `body_` because nested objects are
// finished before this one is put in order.
void CanonicalCopier::reorder(Level& level, std::string& out, std::size_t body) {
  auto key = [&level](std::size_t i) {
    return std::string_view(level.keys).substr(level.members[i].key, level.members[i].key_size);
  };
  order_.resize(level.members.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  // Stable, so equal keys stay in reading order and the last of a run is the last one given.
  std::stable_sort(order_.begin(), order_.end(),
                   [&key](std::size_t a, std::size_t b) { return key(a) < key(b); });
  body_.clear();
  for (std::size_t k = 0; k < order_.size(); ++k) {
    // Of members with equal keys only the last given stays.
    if (k + 1 < order_.size() && key(order_[k]) == key(order_[k + 1])) continue;
    const Member& m = level.members[order_[k]];
    if (!body_.empty()) body_ += ',';
    body_.append(out, m.begin, m.end - m.begin);
  }
  out.replace(body, std::string::npos, body_);
}

// Gives nullopt also when the dump does not read back, for instance because it is nested deeper
// than the reader allows.
std::optional<std::string> write_canonical(const Value& value) {
  std::string compact;
  try {
    compact = value.dump(-1, ' ', false, Value::error_handler_t::strict);
  } catch (const Value::type_error&) {
    return std::nullopt;  // a text that is not UTF-8
  }
  Reader r(compact);
  CanonicalCopier copier;
  std::string out;
  out.reserve(compact.size());
  if (!copier.copy(r, out) || !r.finish()) return std::nullopt;
  return out;
}

namespace {

// Scans one canonical value from the front of `text`; false at the first byte out of form.
class CanonicalScan {
 public:
  explicit CanonicalScan(std::string_view text) : text_(text) {}

  // `depth_left` is the number of containers that may still be opened one inside the other: with
  // 1, [1] passes and [[1]] fails, while a scalar passes even with 0.
  bool value(std::uint32_t depth_left) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return object(depth_left);
      case '[':
        return array(depth_left);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return integer();
    }
  }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  bool object(std::uint32_t depth_left) {
    if (depth_left == 0) return false;
    ++pos_;
    if (take('}')) return true;
    std::string_view previous;
    for (bool first = true;; first = false) {
      std::string_view key;
      // Keys must rise strictly by bytes, which refuses duplicates as well. They carry no escapes,
      // so the raw bytes compare as the decoded keys would.
      if (!string(&key) || (!first && !(previous < key)) || !take(':') || !value(depth_left - 1)) {
        return false;
      }
      previous = key;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool array(std::uint32_t depth_left) {
    if (depth_left == 0) return false;
    ++pos_;
    if (take(']')) return true;
    for (;;) {
      if (!value(depth_left - 1)) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // A key (`key` set) must have no escapes at all; other strings only the writers' escapes.
  bool string(std::string_view* key) {
    if (!take('"')) return false;  // an object's member must start with its key
    const std::size_t start = pos_;
    // After an escape `pos_` rests on its last character, and the loop's increment steps over it.
    for (; (pos_ = plain_text_end(text_, pos_)) < text_.size(); ++pos_) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        if (key != nullptr) *key = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (key != nullptr || pos_ + 1 >= text_.size()) return false;
      switch (text_[++pos_]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          // \u00xx in lower case, for a control character without a short form.
          if (text_.size() - pos_ < 5 || text_.compare(pos_ + 1, 2, "00") != 0) return false;
          const char hi = text_[pos_ + 3];
          const char lo = text_[pos_ + 4];
          const bool lo_hex = (lo >= '0' && lo <= '9') || (lo >= 'a' && lo <= 'f');
          if ((hi != '0' && hi != '1') || !lo_hex) return false;
          const int code = (hi - '0') * 16 + (lo <= '9' ? lo - '0' : lo - 'a' + 10);
          if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') {
            return false;
          }
          pos_ += 4;
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // An integer as the writers write one: no sign but a minus, no leading zero, no fraction or
  // exponent, within the unsigned or the signed 64-bit range.
  bool integer() {
    const bool negative = take('-');
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const std::string_view number = text_.substr(digits, pos_ - digits);
    // Refuses a lone minus, 007 and -0. Bytes that start no value at all, a blank for example, end
    // here too with no digits.
    if (number.empty() || (number[0] == '0' && (number.size() > 1 || negative))) return false;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return false;
    }
    if (number.size() < 19) return true;  // below 10^18: within either range
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
    if (ec != std::errc() || end != number.data() + number.size()) return false;
    // A minus allows a magnitude up to 2^63: -9223372036854775808 passes, -9223372036854775809
    // does not.
    return !negative || magnitude <= std::uint64_t{1} << 63;
  }

  bool literal(std::string_view word) {
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The text must be one value and nothing more, so a trailing newline gives false. So does a
// floating-point number such as 1.5, although the copier can write one.
bool is_canonical(std::string_view text, std::uint32_t max_depth) {
  CanonicalScan scan(text);
  return scan.value(max_depth) && scan.at_end();
}

}  // namespace support::json
