// Typed JSON reading.
//
// A small pull parser reads the text once, front to back, and typed readers take the values they
// expect straight from it, so the first problem in the order of the text is the one reported: a
// value of the wrong type early in a document wins over a syntax error further on.
//
// Records are read through their field table (support/record_fields.hpp, `read_record`):
// - keyed form: an object whose keys name the fields, in any order. Undeclared keys are skipped
//   with their value (which must still be well-formed JSON), or rejected, as the table says; a
//   field given twice (under its key or its alias) is an error as soon as it is met; missing
//   required fields are reported when the object closes, the first in table order.
// - positional form: an array holding the field values in table order; elements beyond the
//   last field are rejected, or ignored, as the table says.
//
// A record's reader is one line, and other documents can then hold it as a field:
//
//   bool read_json(support::json::Reader& r, Descriptor& out) {
//     return support::json::read_record(r, out, kDescriptor);
//   }
//   auto doc = support::json::read_document<std::vector<Descriptor>>(bytes);
//
// Every error carries the line and column (1-based line; the column counts the bytes of the line
// up to and including the last one read) at which reading stopped.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json_write.hpp"
#include "support/read_error.hpp"
#include "support/record_fields.hpp"

namespace support::json {

struct ReadError {
  read::Problem problem = read::Problem::Syntax;
  std::string description;  // e.g. "missing field `id`"
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // The description followed by " at line L column C".
  std::string message() const;
};

// Containers may nest this deep; one more level is an error.
inline constexpr std::uint32_t kMaxDepth = 128;

// The JSON type of the value ahead.
enum class Kind { Object, Array, String, Number, Bool, Null };

// How a value is read from an integer beyond both 64-bit ranges (as read_number_value does).
enum class WideIntegers {
  AsDouble,  // as the nearest double, as a number with a fraction is
  Refuse,    // as an invalid-value error kIntegerOutOfRange: for texts in which every digit counts
};
inline constexpr std::string_view kIntegerOutOfRange = "integer out of range";

// A pull parser over one JSON text. Every operation returns false once an error is recorded; the
// first error is kept and later ones are ignored.
class Reader {
 public:
  explicit Reader(std::string_view text, WideIntegers wide = WideIntegers::AsDouble)
      : text_(text), wide_(wide) {}

  WideIntegers wide_integers() const { return wide_; }

  // The kind of the next value, after skipping whitespace. Nothing when there is no value
  // (end of input or a character that cannot start one; the error is recorded).
  std::optional<Kind> peek();

  // Scalars. A value of another kind is an invalid-type error naming `expected`.
  bool read_string(std::string& out, std::string_view expected = read::kExpectString);
  // The string's text without copying; valid until the next operation.
  bool read_string_view(std::string_view& out, std::string_view expected = read::kExpectString);
  // The number exactly as written (its form is checked).
  bool read_number(std::string_view& raw, std::string_view expected);
  bool read_bool(bool& out, std::string_view expected = read::kExpectBool);
  // True in `is_null` (and the null consumed) when the next value is null.
  bool read_null_if_present(bool& is_null);

  // Reads and discards one value of any kind; it must be well-formed.
  bool skip_value();

  // Objects: begin_object(), then next_key() until `done`; after each key value_follows() and
  // one value.
  bool begin_object(std::string_view expected);
  // The next key, or `done` when the closing brace was read. The key view is valid until the
  // next operation. The colon after the key is not yet read: call value_follows() next.
  bool next_key(std::string_view& key, bool& done);
  // Reads the colon between a key and its value.
  bool value_follows();

  // Arrays: begin_array(), then next_element() until `done`, reading one value after each.
  bool begin_array(std::string_view expected);
  bool next_element(bool& done);

  // Only whitespace may follow the document's value.
  bool finish();

  // Records an error at the current place (unless one is recorded already); returns false.
  bool fail(read::Problem problem, std::string description);
  // Reads the next value to name it, then records "invalid type: <found>, expected <expected>".
  bool fail_invalid_type(std::string_view expected);

  bool failed() const { return error_.has_value(); }
  const std::optional<ReadError>& error() const { return error_; }
  ReadError take_error();

 private:
  void skip_spaces();
  bool skip_whitespace_to_value();
  bool next_member(char close, std::string_view eof, std::string_view separator, bool& done);
  bool scan_string(std::string_view& out);
  bool scan_number(std::string_view& raw);
  bool scan_literal(std::string_view word);
  bool syntax(std::string_view description);
  bool enter();
  void leave() { --depth_; }

  std::string_view text_;
  WideIntegers wide_;
  std::size_t pos_ = 0;  // bytes consumed
  std::uint32_t depth_ = 0;
  std::array<bool, kMaxDepth + 1> first_member_{};  // per open container: nothing read yet
  std::string scratch_;                             // decoded text of a string with escapes
  std::optional<ReadError> error_;
};

// Reading plain values. Further types add `bool read_json(Reader&, T&)` in their own namespace
// (found by argument-dependent lookup).
bool read_json(Reader& r, std::string& out);
bool read_json(Reader& r, std::uint64_t& out);  // from the number's text: 0 ..= 2^64-1 only
bool read_json(Reader& r, std::uint32_t& out);  // 0 ..= 2^32-1 only
bool read_json(Reader& r, std::int64_t& out);
bool read_json(Reader& r, bool& out);
bool read_json(Reader& r, Value& out);  // any JSON value, objects keeping their key order
// The number ahead as read_json(Reader&, Value&) holds it: an unsigned or signed 64-bit integer
// when the text is a plain integer in range ("-0" is not one), otherwise a finite double; a
// plain integer out of range is refused instead when the reader says so.
bool read_number_value(Reader& r, Value& out);

// Parsing a u64 from the exact text of a JSON number: nothing unless it is a plain non-negative
// integer within range.
std::optional<std::uint64_t> parse_u64(std::string_view raw);

template <class T>
bool read_json(Reader& r, std::optional<T>& out) {
  bool is_null = false;
  if (!r.read_null_if_present(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  out.emplace();
  return read_json(r, *out);
}

template <class T>
bool read_json(Reader& r, std::vector<T>& out) {
  if (!r.begin_array(read::kExpectSequence)) return false;
  out.clear();
  for (;;) {
    bool done = false;
    if (!r.next_element(done)) return false;
    if (done) return true;
    out.emplace_back();
    if (!read_json(r, out.back())) return false;
  }
}

// A map from an object; a key given twice keeps its last value.
template <class T>
bool read_json(Reader& r, std::map<std::string, T>& out) {
  if (!r.begin_object("a map")) return false;
  out.clear();
  for (;;) {
    std::string_view key;
    bool done = false;
    if (!r.next_key(key, done)) return false;
    if (done) return true;
    std::string owned(key);
    if (!r.value_follows()) return false;
    T value{};
    if (!read_json(r, value)) return false;
    out.insert_or_assign(std::move(owned), std::move(value));
  }
}

// An enumeration given as one of `names`: a string, or an object with exactly that one member
// and null as its value. `index` is the position of the name read.
bool read_variant(Reader& r, std::span<const std::string_view> names, std::string_view expected,
                  std::size_t& index);

// Enumerations that name their members through `enum_names(E)` (found by argument-dependent
// lookup; the members' values are their positions): read as by read_variant.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <NamedEnum E>
bool read_json(Reader& r, E& out) {
  std::size_t index = 0;
  if (!read_variant(r, enum_names(out), read::kExpectVariantIdentifier, index)) return false;
  out = static_cast<E>(index);
  return true;
}

namespace detail {
// The parts of record reading that do not depend on the record type.
struct RecordCursor {
  Reader& r;
  const record::Rules& rules;
  record::Keyed fields;
  bool keyed = false;
  bool begin();
  // Keyed form: the index of the next declared field given (`fields.size()` when the object
  // closed); undeclared keys are skipped or rejected, a field seen before is an error.
  bool next_keyed(std::size_t& index);
  bool check_missing();
  // Positional form: `more` when another element follows; at the end, checks the length.
  bool next_positional(std::size_t index, bool& more);
  bool end_positional();
};

template <auto Member>
bool read_member(Reader& r, typename record::MemberOf<decltype(Member)>::Record& out) {
  return read_json(r, out.*Member);
}
}  // namespace detail

// Reads one record by its field table; the table's name is used in the expectation texts
// "struct <name>" and "struct <name> with N elements".
template <auto... Members>
bool read_record(Reader& r, typename record::Table<Members...>::Record& out,
                 const record::Table<Members...>& table) {
  using R = typename record::Table<Members...>::Record;
  static constexpr std::array<bool (*)(Reader&, R&), sizeof...(Members)> kRead = {
      &detail::read_member<Members>...};
  detail::RecordCursor cursor{r, table.rules, record::Keyed(table.columns)};
  if (!cursor.begin()) return false;
  if (cursor.keyed) {
    for (;;) {
      std::size_t index = kRead.size();
      if (!cursor.next_keyed(index)) return false;
      if (index == kRead.size()) break;
      if (!kRead[index](r, out)) return false;
    }
    return cursor.check_missing();
  }
  for (std::size_t i = 0; i < kRead.size(); ++i) {
    bool more = false;
    if (!cursor.next_positional(i, more)) return false;
    if (!more) return true;
    if (!kRead[i](r, out)) return false;
  }
  return cursor.end_positional();
}

// Reads a whole document holding one value of type T, followed by nothing but whitespace.
template <class T>
std::expected<T, ReadError> read_document(std::string_view text) {
  Reader r(text);
  T value{};
  if (!read_json(r, value) || !r.finish()) return std::unexpected(r.take_error());
  return value;
}

}  // namespace support::json
