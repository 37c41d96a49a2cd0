// JSON writing in the system's layout.
//
// Pretty form: two blanks of indentation per level, one member or element per line, "[]" and
// "{}" for empty containers, no newline after the closing bracket. Strings escape only the
// quotation mark, the reverse solidus, \b \t \n \f \r and other characters below U+0020
// (as \u00xx with lower-case digits); everything else is written as UTF-8.
//
// Records are written through their field table (support/record_fields.hpp, `write_record`):
// keys in table order, values by `to_value`. Maps (std::map<std::string, T>) come out in byte
// order of their keys.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/record_fields.hpp"

namespace support::json {

using Value = nlohmann::ordered_json;

std::string write_pretty(const Value& value);
std::string write_compact(const Value& value);

// Where the run of bytes from `from` that a JSON string holds as they are ends: at the first
// quotation mark, reverse solidus or control character, or at the end of `text`.
std::size_t plain_text_end(std::string_view text, std::size_t from = 0);

// Appends `text` to `out` as a JSON string, quoted and escaped as the writers above do. The text
// is taken as it is: the caller makes sure it is UTF-8.
void append_string(std::string& out, std::string_view text);

// Puts the members of every object in `value`, at every depth, in ascending byte order of their
// keys; members with equal keys keep their order.
void sort_keys(Value& value);

// The members of an object, in order. Appending to them skips the ordered object's own insert,
// which looks every key up by a scan first: only for keys known to be new.
using ObjectMembers = Value::object_t::Container;
inline ObjectMembers& members(Value& object) {
  return object.get_ref<Value::object_t&>();
}

// The JSON form of a value: texts, booleans and integers as themselves; an optional as its value
// or null; a list as an array; a map as an object in key order; an enumeration that names its
// members through `enum_names(E)` by its name; any other type by its own `to_json` (found by
// argument-dependent lookup).
template <class T>
Value to_value(const T& value);

namespace detail {
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsStringMap = false;
template <class T>
inline constexpr bool kIsStringMap<std::map<std::string, T>> = true;

template <class T>
void write_member(ObjectMembers& out, const record::Column& column, const T& value) {
  if (column.empty == record::WhenEmpty::Omit) {
    if constexpr (record::kIsOptional<T>) {
      if (!value) return;
    } else if constexpr (requires { value.empty(); }) {
      if (value.empty()) return;
    }
  }
  out.emplace_back(std::string(column.key), to_value(value));
}
}  // namespace detail

template <class T>
Value to_value(const T& value) {
  if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (record::kIsOptional<T>) {
    return value ? to_value(*value) : Value(nullptr);
  } else if constexpr (detail::kIsVector<T>) {
    Value out = Value::array();
    for (const auto& element : value) out.push_back(to_value(element));
    return out;
  } else if constexpr (detail::kIsStringMap<T>) {
    Value out = Value::object();
    ObjectMembers& list = members(out);
    list.reserve(value.size());
    for (const auto& [key, element] : value) list.emplace_back(key, to_value(element));
    return out;
  } else if constexpr (std::is_enum_v<T>) {
    const std::span<const std::string_view> names = enum_names(value);
    return std::string(names[static_cast<std::size_t>(value)]);
  } else {
    return to_json(value);
  }
}

// Writes one record by its field table: an object of the fields in table order.
template <auto... Members>
Value write_record(const typename record::Table<Members...>::Record& in,
                   const record::Table<Members...>& table) {
  Value out = Value::object();
  ObjectMembers& list = members(out);
  list.reserve(sizeof...(Members));
  std::size_t i = 0;
  (detail::write_member(list, table.columns[i++], in.*Members), ...);
  return out;
}

}  // namespace support::json
