// The tree of a parsed TOML document, which typed reading (toml_read.hpp) maps onto records.
//
// The parser library stays behind parse_document: no other file sees it. Before the library
// sees a text, a scan refuses what the library cannot take safely: keys that nest tables deeper
// than kMaxNesting, and any character outside ASCII where TOML allows none (anywhere outside
// strings and comments). A leading byte-order mark is skipped, as the parser does.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/toml_error.hpp"

namespace support::toml {

// Keys may nest tables this deep; one more level is a syntax error.
inline constexpr std::uint64_t kMaxNesting = 1024;

// Where a key or a value begins: 1-based line, and column in characters. Line 0 when the
// document does not say (the root table).
struct Place {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// The kinds of value, in the order of Node::Value.
enum class Kind : std::uint8_t { Table, Array, String, Integer, Float, Boolean, DateTime };

class Node;
struct Entry;
using Array = std::vector<Node>;
// A table's entries in the order in which the document introduces their keys.
using Table = std::vector<Entry>;
// A date, a time or both; records read none, they only name it.
struct DateTime {};

class Node {
 public:
  using Value = std::variant<Table, Array, std::string, std::int64_t, double, bool, DateTime>;

  Node() = default;  // an empty table
  Node(Value value, Place place);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Place& place() const { return place_; }

  // The value when it is of that kind, else nullptr.
  const Table* as_table() const { return std::get_if<Table>(&value_); }
  const Array* as_array() const { return std::get_if<Array>(&value_); }
  const std::string* as_string() const { return std::get_if<std::string>(&value_); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&value_); }
  const double* as_float() const { return std::get_if<double>(&value_); }
  const bool* as_boolean() const { return std::get_if<bool>(&value_); }
  bool is_date_time() const { return kind() == Kind::DateTime; }

 private:
  Value value_;
  Place place_;
};

struct Entry {
  std::string key;
  Place place;  // of the key
  Node value;
};

// Defined once Entry is complete: the value's destruction needs it.
inline Node::Node(Value value, Place place) : value_(std::move(value)), place_(place) {}

// Parses a whole TOML document into its root table; a syntax error carries the parser's
// description and place.
std::expected<Node, ReadError> parse_document(std::string_view text);

}  // namespace support::toml
