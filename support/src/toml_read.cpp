/*
 * Reads values out of a parsed TOML tree and reports failures through a `Reader`, which holds the
 * path of keys being read and the first error. The `read_toml` overloads and `read_enum` handle
 * single values. For a record, `RecordCursor::begin` settles the form of the node; `next_keyed`
 * and `check_missing` then serve the keyed form, `element` and `end_positional` the array form.
 * Functions return false once an error is recorded, and the caller collects it with `take_error`.
 */
#include "support/toml_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace support::toml {

namespace {

bool is_bare_key(std::string_view key) {
  // `all_of` is true for an empty range, so without this test an empty key would be written as
  // nothing instead of `""`.
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// A key as TOML would write it: bare when it can be, else a basic string.
std::string key_text(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  std::string out = "\"";
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// A float as TOML writes it: the shortest form that reads back, with a fraction or an exponent.
std::string float_text(double value) {
  std::string out = fmt::format("{}", value);
  // A whole number printed as `3` becomes `3.0`, so it cannot be mistaken for an integer. The
  // letters in the set keep exponents, `inf` and `nan` as they are.
  if (out.find_first_of(".eEna") == std::string::npos) out += ".0";
  return out;
}

// The text of an enumeration-form error.
std::string enum_form(std::string_view detail) {
  return fmt::format("invalid enum form: {}", detail);
}

}  // namespace

std::string ReadError::message() const {
  std::string out = description;
  if (!key_path.empty()) out += fmt::format(" for key `{}`", key_path);
  if (line != 0) out += fmt::format(" at line {}, column {}", line, column);
  return out;
}

std::string describe_found(const Node& node) {
  switch (node.kind()) {
    case Kind::String:
      return read::found_string(*node.as_string());
    case Kind::Integer:
      return read::found_integer(fmt::format("{}", *node.as_integer()));
    case Kind::Float:
      return read::found_float(float_text(*node.as_float()));
    case Kind::Boolean:
      return read::found_bool(*node.as_boolean());
    case Kind::DateTime:
      return std::string(read::kFoundDateTime);
    case Kind::Array:
      return std::string(read::kFoundSequence);
    case Kind::Table:
      break;
  }
  return std::string(read::kFoundMap);
}

// Quoting keeps a dot inside a key apart from the separators: the keys `servers` and `a.b` give
// `servers."a.b"`.
std::string Reader::path_text() const {
  std::string out;
  for (const std::string& key : path_) {
    if (!out.empty()) out += '.';
    out += key_text(key);
  }
  return out;
}

// The result is false in every case, so callers can write `return r.fail(...)`. Only the first
// error is kept. The path is captured here, so the keys leading to the value must still be pushed
// when this is called.
bool Reader::fail_at(read::Problem problem, std::string description, const Place& at) {
  if (error_) return false;
  ReadError error;
  error.problem = problem;
  error.description = std::move(description);
  error.key_path = path_text();
  error.line = at.line;
  error.column = error.line == 0 ? 0 : at.column;
  error_ = std::move(error);
  return false;
}

bool Reader::fail(read::Problem problem, std::string description, const Node& at) {
  return fail_at(problem, std::move(description), at.place());
}

bool Reader::fail_invalid_type(const Node& found, std::string_view expected) {
  return fail(read::Problem::InvalidType, read::invalid_type(describe_found(found), expected),
              found);
}

// Clears the stored error, after which the reader can record a new one. With none stored, a
// default `ReadError` comes back.
ReadError Reader::take_error() {
  ReadError out = error_ ? std::move(*error_) : ReadError{};
  error_.reset();
  return out;
}

bool read_toml(Reader& r, const Node& node, std::string& out) {
  const std::string* value = node.as_string();
  // On failure `out` keeps its old value; the overloads below do the same.
  if (value == nullptr) return r.fail_invalid_type(node, read::kExpectString);
  out = *value;
  return true;
}

bool read_toml(Reader& r, const Node& node, bool& out) {
  const bool* value = node.as_boolean();
  if (value == nullptr) return r.fail_invalid_type(node, read::kExpectBool);
  out = *value;
  return true;
}

bool read_toml(Reader& r, const Node& node, std::int64_t& out) {
  const std::int64_t* value = node.as_integer();
  if (value == nullptr) return r.fail_invalid_type(node, "i64");
  out = *value;
  return true;
}

bool read_toml(Reader& r, const Node& node, std::uint64_t& out) {
  const std::int64_t* value = node.as_integer();
  if (value == nullptr) return r.fail_invalid_type(node, read::kExpectU64);
  // An integer node holds a signed 64-bit value, so a negative number is the only integer to
  // refuse. It has the right type and is reported as an invalid value instead.
  if (*value < 0) {
    return r.fail(read::Problem::InvalidValue,
                  read::invalid_value(describe_found(node), read::kExpectU64), node);
  }
  out = static_cast<std::uint64_t>(*value);
  return true;
}

// Accepts a name as a string, `"fast"`, or, unless `forms` is StringOnly, as the only key of a
// table with an empty value, `{ fast = {} }`. `index` receives the position in `names`.
bool read_enum(Reader& r, const Node& node, std::span<const std::string_view> names,
               EnumForms forms, std::size_t& index) {
  auto select = [&](std::string_view text, const Place& at) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        index = i;
        return true;
      }
    }
    return r.fail_at(read::Problem::UnknownVariant, read::unknown_variant(text, names), at);
  };
  if (const std::string* text = node.as_string()) return select(*text, node.place());
  if (forms == EnumForms::StringOnly) return r.fail_invalid_type(node, read::kExpectString);
  const Table* table = node.as_table();
  if (table == nullptr) {
    return r.fail(read::Problem::InvalidValue,
                  enum_form(fmt::format("expected a string or a table of one entry, found {}",
                                        describe_found(node))),
                  node);
  }
  if (table->size() != 1) {
    return r.fail(read::Problem::InvalidValue,
                  enum_form(fmt::format("expected a table of exactly one entry, found {} entries",
                                        table->size())),
                  node);
  }
  const Entry& entry = table->front();
  const Node& value = entry.value;
  // This already sets `index`, so after a false result from the check below the caller must not
  // use it.
  if (!select(entry.key, entry.place)) return false;
  const bool empty = (value.as_table() != nullptr && value.as_table()->empty()) ||
                     (value.as_array() != nullptr && value.as_array()->empty());
  if (!empty) {
    // The key is pushed so that the error path includes the entry. It has to be popped again
    // before returning, which is why the result of `fail` is not returned directly.
    r.push_key(entry.key);
    r.fail(read::Problem::InvalidValue,
           enum_form(fmt::format("the entry of `{}` must be an empty table or an empty array, "
                                 "found {}",
                                 entry.key, describe_found(value))),
           value);
    r.pop_key();
    return false;
  }
  return true;
}

namespace detail {

bool RecordCursor::begin(const Node& n) {
  node = &n;
  if ((table = n.as_table()) != nullptr) return true;
  if ((array = n.as_array()) != nullptr) return true;
  // A date-time is treated as a record whose single key is `kDateTimeKey`. If undeclared keys are
  // rejected it fails at once; otherwise it is accepted with both `table` and `array` null.
  if (n.is_date_time()) {
    datetime = true;
    if (rules.undeclared == record::UndeclaredKeys::Reject) {
      return r.fail(read::Problem::UndeclaredKey,
                    read::undeclared_key(kDateTimeKey, record::keys(fields.columns())), n);
    }
    return true;
  }
  return r.fail_invalid_type(n, read::struct_expectation(rules.name));
}

// Hands out the next declared entry. `entry` is the caller's position in the table, and `index`
// equal to `fields.size()` signals the end. The key of a returned entry stays on the reader's
// path, so that errors in its value name it, and the caller has to pop it afterwards.
bool RecordCursor::next_keyed(std::size_t& entry, std::size_t& index, const Node*& value) {
  // A null table, as for a date-time, counts as having no entries; required columns are then found
  // by `check_missing`.
  const std::size_t count = table == nullptr ? 0 : table->size();
  while (entry < count) {
    const Entry& given = (*table)[entry++];
    const std::size_t i = fields.find(given.key);
    if (i < fields.size()) {
      // Marking fails when the column was already given, for instance once by its key and once by
      // its alias. The message names the column's key, whichever spelling was used.
      if (!fields.mark(i)) {
        return r.fail_at(read::Problem::DuplicateField, read::duplicate_field(fields[i].key),
                         given.place);
      }
      index = i;
      value = &given.value;
      r.push_key(given.key);
      return true;
    }
    if (rules.undeclared == record::UndeclaredKeys::Reject) {
      return r.fail_at(read::Problem::UndeclaredKey,
                       read::undeclared_key(given.key, record::keys(fields.columns())),
                       given.place);
    }
  }
  index = fields.size();
  return true;
}

// To be called after `next_keyed` has reached the end, since columns not yet read look missing.
// The error stands at the record itself, and only the first missing column is named.
bool RecordCursor::check_missing() {
  const std::size_t missing = fields.first_missing();
  if (missing == fields.size()) return true;
  return r.fail(read::Problem::MissingField, read::missing_field(fields[missing].key), *node);
}

bool RecordCursor::element(std::size_t index, const Node*& value) {
  if (index < array->size()) {
    value = &(*array)[index];
    return true;
  }
  // Null with a true result means the array ended early and the column takes its default. With
  // three columns and two elements, index 2 passes only if the third column's presence is Default.
  value = nullptr;
  if (record::may_end_at(fields.columns(), index)) return true;
  return r.fail(
      read::Problem::InvalidLength,
      read::invalid_length(array->size(), read::positional_expectation(rules.name, fields.size())),
      *node);
}

bool RecordCursor::end_positional() {
  // Surplus elements are otherwise ignored. Arrays that are too short are caught in `element`.
  if (rules.extra == record::ExtraElements::Reject && array->size() > fields.size()) {
    return r.fail(read::Problem::InvalidLength,
                  read::invalid_length(array->size(),
                                       read::positional_expectation(rules.name, fields.size())),
                  *node);
  }
  return true;
}

}  // namespace detail

}  // namespace support::toml
