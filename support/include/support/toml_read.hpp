// Typed TOML reading.
//
// Reading happens in two phases. The whole text is parsed first into a tree (toml_tree.hpp), so
// a syntax error anywhere (a key defined twice among them) wins over every mapping error. The
// tree is then mapped onto typed records, front to back in the order of the document, and the
// first value that does not fit ends reading with one `ReadError`.
//
// Records are read through their field table (support/record_fields.hpp, `read_record`):
// - keyed form: a standard table, a table made by dotted keys, or an inline table. Its entries are
//   taken in the order in which they stand in the document; a declared key's value is read when
//   its key is met; an undeclared key is skipped with its whole value, or rejected, as the table
//   says. After the last entry the first absent required field is reported.
// - positional form: an array, or an array of tables, whose elements are the fields in table
//   order. Missing trailing elements take the field's default when it has one; elements beyond
//   the last field are ignored or rejected, as the table says.
// - a date-time where a record is expected stands for a table holding one private key: a record
//   that skips undeclared keys reads it as an empty table, one that rejects them names that key.
//
// Errors carry the key path (the keys from the root down to the value at fault; positions inside
// arrays are not part of it) and the place of the value in the text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/read_error.hpp"
#include "support/record_fields.hpp"
#include "support/toml_error.hpp"
#include "support/toml_tree.hpp"

namespace support::toml {

// The key by which a date-time presents itself where a record is expected.
inline constexpr std::string_view kDateTimeKey = "<date-time>";

// How a read value is named in invalid-type texts: string "x", integer `1`, floating point `1.5`,
// boolean `true`, date-time, sequence, map.
std::string describe_found(const Node& node);

// The state of one mapping run: the key path and the first error.
class Reader {
 public:
  void push_key(std::string_view key) { path_.emplace_back(key); }
  void pop_key() { path_.pop_back(); }
  // The current key path in its text form: keys joined by ".", a key that is not a bare key
  // written in double quotes.
  std::string path_text() const;

  // Records an error at a node's place, or at a given place (unless one is recorded already);
  // returns false.
  bool fail(read::Problem problem, std::string description, const Node& at);
  bool fail_at(read::Problem problem, std::string description, const Place& at);
  // "invalid type: <found>, expected <expected>".
  bool fail_invalid_type(const Node& found, std::string_view expected);

  bool failed() const { return error_.has_value(); }
  const std::optional<ReadError>& error() const { return error_; }
  ReadError take_error();

 private:
  std::vector<std::string> path_;
  std::optional<ReadError> error_;
};

// Plain values. Further types add `bool read_toml(Reader&, const Node&, T&)` in their own
// namespace (found by argument-dependent lookup).
bool read_toml(Reader& r, const Node& node, std::string& out);    // strings of all four kinds
bool read_toml(Reader& r, const Node& node, bool& out);           // true and false only
bool read_toml(Reader& r, const Node& node, std::int64_t& out);   // integers
bool read_toml(Reader& r, const Node& node, std::uint64_t& out);  // integers >= 0

// An optional value whose key is present holds a value of its kind.
template <class T>
bool read_toml(Reader& r, const Node& node, std::optional<T>& out) {
  out.emplace();
  return read_toml(r, node, *out);
}

// A list: an array (inline, or an array of tables) whose elements are read in order. Anything
// else is an invalid-type error expecting a sequence.
template <class T>
bool read_toml(Reader& r, const Node& node, std::vector<T>& out) {
  const Array* array = node.as_array();
  if (array == nullptr) return r.fail_invalid_type(node, read::kExpectSequence);
  out.clear();
  out.reserve(array->size());
  for (const Node& element : *array) {
    out.emplace_back();
    if (!read_toml(r, element, out.back())) return false;
  }
  return true;
}

// A map of named entries: a table whose entries are read in document order, each under its key.
inline constexpr std::string_view kExpectMap = "a map";
template <class T>
bool read_toml(Reader& r, const Node& node, std::vector<std::pair<std::string, T>>& out) {
  const Table* table = node.as_table();
  if (table == nullptr) return r.fail_invalid_type(node, kExpectMap);
  out.clear();
  for (const Entry& entry : *table) {
    out.emplace_back(entry.key, T{});
    r.push_key(entry.key);
    if (!read_toml(r, entry.value, out.back().second)) return false;
    r.pop_key();
  }
  return true;
}

// Unit enumerations. `names` are the member names in declaration order; `index` receives the
// position of the member read.
enum class EnumForms : std::uint8_t {
  StringOnly,     // a string naming a member; any other value is an invalid-type error
  StringOrTable,  // also a table of exactly one entry whose key names the member and whose
                  // value is an empty table or an empty array
};
bool read_enum(Reader& r, const Node& node, std::span<const std::string_view> names,
               EnumForms forms, std::size_t& index);

namespace detail {
// The parts of record reading that do not depend on the record type.
struct RecordCursor {
  Reader& r;
  const record::Rules& rules;
  record::Keyed fields;

  const Node* node = nullptr;
  const Table* table = nullptr;  // keyed form
  const Array* array = nullptr;  // positional form
  bool datetime = false;         // a date-time read as a table of one private key

  // Classifies the node; false (with the error) when it cannot stand for the record.
  bool begin(const Node& n);
  // Keyed form: the next declared field's index and value, or `fields.size()` at the end;
  // `entry` counts the table's entries taken.
  // Undeclared keys are skipped or rejected; a field given under its key and its alias is a
  // duplicate. The field's key is pushed onto the path.
  bool next_keyed(std::size_t& entry, std::size_t& index, const Node*& value);
  void end_field() { r.pop_key(); }
  bool check_missing();
  // Positional form: the element for field `index`, or nothing when the array has ended (then
  // the remaining fields are checked for defaults).
  bool element(std::size_t index, const Node*& value);
  bool end_positional();
};

template <auto Member>
bool read_member(Reader& r, const Node& node,
                 typename record::MemberOf<decltype(Member)>::Record& out) {
  return read_toml(r, node, out.*Member);
}
}  // namespace detail

// Reads one record by its field table.
template <auto... Members>
bool read_record(Reader& r, const Node& node, typename record::Table<Members...>::Record& out,
                 const record::Table<Members...>& table) {
  using R = typename record::Table<Members...>::Record;
  static constexpr std::array<bool (*)(Reader&, const Node&, R&), sizeof...(Members)> kRead = {
      &detail::read_member<Members>...};
  detail::RecordCursor cursor{r, table.rules, record::Keyed(table.columns)};
  if (!cursor.begin(node)) return false;
  if (cursor.array == nullptr) {
    std::size_t entry = 0;
    for (;;) {
      std::size_t index = kRead.size();
      const Node* value = nullptr;
      if (!cursor.next_keyed(entry, index, value)) return false;
      if (index == kRead.size()) break;
      if (!kRead[index](r, *value, out)) return false;
      cursor.end_field();
    }
    return cursor.check_missing();
  }
  for (std::size_t i = 0; i < kRead.size(); ++i) {
    const Node* value = nullptr;
    if (!cursor.element(i, value)) return false;
    if (value == nullptr) return true;
    if (!kRead[i](r, *value, out)) return false;
  }
  return cursor.end_positional();
}

// Parses a document and reads its root table as a T.
template <class T>
std::expected<T, ReadError> read_document(std::string_view text) {
  auto parsed = parse_document(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Reader r;
  T value{};
  if (!read_toml(r, *parsed, value)) return std::unexpected(r.take_error());
  return value;
}

}  // namespace support::toml
