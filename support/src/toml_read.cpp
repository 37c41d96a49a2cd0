#include "support/toml_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace support::toml {

namespace {

bool is_bare_key(std::string_view key) {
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

bool is_date_time(const Node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

bool before(const ::toml::source_position& a, const ::toml::source_position& b) {
  if (a.line != b.line) return a.line < b.line;
  return a.column < b.column;
}

// A float as TOML writes it: the shortest form that reads back, with a fraction or an exponent.
std::string float_text(double value) {
  std::string out = fmt::format("{}", value);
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
  switch (node.type()) {
    case ::toml::node_type::string:
      return read::found_string(node.as_string()->get());
    case ::toml::node_type::integer:
      return read::found_integer(fmt::format("{}", node.as_integer()->get()));
    case ::toml::node_type::floating_point:
      return read::found_float(float_text(node.as_floating_point()->get()));
    case ::toml::node_type::boolean:
      return read::found_bool(node.as_boolean()->get());
    case ::toml::node_type::date:
    case ::toml::node_type::time:
    case ::toml::node_type::date_time:
      return std::string(read::kFoundDateTime);
    case ::toml::node_type::array:
      return std::string(read::kFoundSequence);
    case ::toml::node_type::table:
    case ::toml::node_type::none:
      break;
  }
  return std::string(read::kFoundMap);
}

std::string Reader::path_text() const {
  std::string out;
  for (const std::string& key : path_) {
    if (!out.empty()) out += '.';
    out += key_text(key);
  }
  return out;
}

bool Reader::fail_at(read::Problem problem, std::string description,
                     const ::toml::source_region& at) {
  if (error_) return false;
  ReadError error;
  error.problem = problem;
  error.description = std::move(description);
  error.key_path = path_text();
  error.line = at.begin.line;
  error.column = error.line == 0 ? 0 : at.begin.column;
  error_ = std::move(error);
  return false;
}

bool Reader::fail(read::Problem problem, std::string description, const Node& at) {
  return fail_at(problem, std::move(description), at.source());
}

bool Reader::fail_invalid_type(const Node& found, std::string_view expected) {
  return fail(read::Problem::InvalidType, read::invalid_type(describe_found(found), expected),
              found);
}

ReadError Reader::take_error() {
  ReadError out = error_ ? std::move(*error_) : ReadError{};
  error_.reset();
  return out;
}

bool read_toml(Reader& r, const Node& node, std::string& out) {
  const auto* value = node.as_string();
  if (value == nullptr) return r.fail_invalid_type(node, read::kExpectString);
  out = value->get();
  return true;
}

bool read_toml(Reader& r, const Node& node, bool& out) {
  const auto* value = node.as_boolean();
  if (value == nullptr) return r.fail_invalid_type(node, read::kExpectBool);
  out = value->get();
  return true;
}

bool read_toml(Reader& r, const Node& node, std::int64_t& out) {
  const auto* value = node.as_integer();
  if (value == nullptr) return r.fail_invalid_type(node, "i64");
  out = value->get();
  return true;
}

bool read_toml(Reader& r, const Node& node, std::uint64_t& out) {
  const auto* value = node.as_integer();
  if (value == nullptr) return r.fail_invalid_type(node, read::kExpectU64);
  if (value->get() < 0) {
    return r.fail(read::Problem::InvalidValue,
                  read::invalid_value(describe_found(node), read::kExpectU64), node);
  }
  out = static_cast<std::uint64_t>(value->get());
  return true;
}

std::vector<std::pair<const ::toml::key*, const Node*>> entries_in_order(const Table& table) {
  std::vector<std::pair<const ::toml::key*, const Node*>> out;
  out.reserve(table.size());
  for (const auto& [key, value] : table) out.emplace_back(&key, &value);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return before(a.first->source().begin, b.first->source().begin);
  });
  return out;
}

bool read_enum(Reader& r, const Node& node, std::span<const std::string_view> names,
               EnumForms forms, std::size_t& index) {
  auto select = [&](std::string_view text, const ::toml::source_region& at) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        index = i;
        return true;
      }
    }
    return r.fail_at(read::Problem::UnknownVariant, read::unknown_variant(text, names), at);
  };
  if (const auto* text = node.as_string()) return select(text->get(), node.source());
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
  // The iterator owns the pair that it hands out, so it has to outlive the references.
  const auto entry = table->begin();
  const ::toml::key& key = entry->first;
  const Node& value = entry->second;
  if (!select(key.str(), key.source())) return false;
  const bool empty = (value.is_table() && value.as_table()->empty()) ||
                     (value.is_array() && value.as_array()->empty());
  if (!empty) {
    r.push_key(key.str());
    r.fail(read::Problem::InvalidValue,
           enum_form(fmt::format("the entry of `{}` must be an empty table or an empty array, "
                                 "found {}",
                                 key.str(), describe_found(value))),
           value);
    r.pop_key();
    return false;
  }
  return true;
}

namespace detail {

bool RecordCursor::begin(const Node& n) {
  node = &n;
  if ((table = n.as_table()) != nullptr) {
    entries = entries_in_order(*table);
    return true;
  }
  if ((array = n.as_array()) != nullptr) return true;
  if (is_date_time(n)) {
    datetime = true;
    if (rules.undeclared == UndeclaredKeys::Reject) {
      return r.fail(read::Problem::UndeclaredKey, read::undeclared_key(kDateTimeKey, keys), n);
    }
    return true;
  }
  return r.fail_invalid_type(n, read::struct_expectation(rules.name));
}

bool RecordCursor::next_keyed(std::size_t& entry, std::size_t& index, const Node*& value) {
  while (entry < entries.size()) {
    const auto& [key, v] = entries[entry++];
    const std::string_view name = key->str();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == name) {
        index = i;
        value = v;
        seen |= std::uint64_t{1} << i;
        r.push_key(name);
        return true;
      }
    }
    if (rules.undeclared == UndeclaredKeys::Reject) {
      return r.fail_at(read::Problem::UndeclaredKey, read::undeclared_key(name, keys),
                       key->source());
    }
  }
  index = keys.size();
  return true;
}

bool RecordCursor::check_missing() {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (presence[i] == Presence::Required && (seen & (std::uint64_t{1} << i)) == 0) {
      return r.fail(read::Problem::MissingField, read::missing_field(keys[i]), *node);
    }
  }
  return true;
}

bool RecordCursor::element(std::size_t index, const Node*& value) {
  if (index < array->size()) {
    value = array->get(index);
    return true;
  }
  value = nullptr;
  for (std::size_t i = index; i < keys.size(); ++i) {
    if (presence[i] != Presence::Default) {
      return r.fail(read::Problem::InvalidLength,
                    read::invalid_length(array->size(),
                                         read::positional_expectation(rules.name, keys.size())),
                    *node);
    }
  }
  return true;
}

bool RecordCursor::end_positional() {
  if (rules.extra == ExtraElements::Reject && array->size() > keys.size()) {
    return r.fail(
        read::Problem::InvalidLength,
        read::invalid_length(array->size(), read::positional_expectation(rules.name, keys.size())),
        *node);
  }
  return true;
}

}  // namespace detail

std::expected<Table, ReadError> parse_document(std::string_view text) {
  ::toml::parse_result result = ::toml::parse(text);
  if (!result) {
    const ::toml::parse_error& error = result.error();
    ReadError out;
    out.problem = read::Problem::Syntax;
    out.description = std::string(error.description());
    out.line = error.source().begin.line;
    out.column = out.line == 0 ? 0 : error.source().begin.column;
    return std::unexpected(std::move(out));
  }
  return std::move(result).table();
}

}  // namespace support::toml
