#include "support/toml_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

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

// The parser builds, and the document's destructor tears down, nested tables recursively, so
// keys that nest tables deep enough would exhaust the stack. Before parsing, the text is scanned
// for an upper bound of the depth that its keys reach: the segments of the last table header,
// plus the segments of every key on the way down through inline tables, plus one per array.
constexpr std::uint64_t kMaxNesting = 1024;

class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  // The offset at which the bound first exceeds kMaxNesting, or nothing.
  std::optional<std::size_t> too_deep() {
    while (pos_ < text_.size() && deepest_ <= kMaxNesting) {
      if (frames_.empty()) {
        document_line();
      } else {
        value();
      }
    }
    if (deepest_ > kMaxNesting) return deep_at_;
    return std::nullopt;
  }

 private:
  struct Frame {
    char kind;            // '[' array, '{' inline table
    std::uint64_t depth;  // of the array's elements, or of the inline table itself
  };

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool at(std::string_view token) const { return text_.substr(pos_, token.size()) == token; }

  // Records the depth that a key or array starting at `at` reaches.
  void reach(std::uint64_t depth, std::size_t at) {
    value_depth_ = depth;
    if (depth > kMaxNesting && deepest_ <= kMaxNesting) deep_at_ = at;
    deepest_ = std::max(deepest_, depth);
  }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r')) ++pos_;
  }

  void skip_comment() {
    while (!at_end() && peek() != '\n') ++pos_;
  }

  // A string of any of the four kinds, its opening quote at the current place.
  void skip_string() {
    const char quote = peek();
    const std::string_view triple = quote == '"' ? R"(""")" : "'''";
    const bool multi = at(triple);
    pos_ += multi ? 3 : 1;
    while (!at_end()) {
      if (peek() == '\\' && quote == '"') {
        pos_ += 2;
      } else if (multi ? at(triple) : peek() == quote) {
        pos_ += multi ? 3 : 1;
        // Up to two quotes right before the closing ones belong to a multi-line string.
        for (int extra = 0; multi && extra < 2 && !at_end() && peek() == quote; ++extra) ++pos_;
        return;
      } else if (peek() == '\n' && !multi) {
        return;
      } else {
        ++pos_;
      }
    }
  }

  // A key, up to `=`, `stop` or the end of its line: the number of its dotted segments.
  std::uint64_t key(char stop) {
    std::uint64_t segments = 1;
    while (!at_end() && peek() != '=' && peek() != stop && peek() != '\n') {
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        if (peek() == '.') ++segments;
        ++pos_;
      }
    }
    return segments;
  }

  // One line at document level: a table header, a key with its value, or nothing.
  void document_line() {
    skip_blanks();
    if (at_end()) return;
    if (peek() == '[') {
      const std::size_t at = pos_;
      ++pos_;
      header_ = key(']');
      reach(header_, at);
      skip_comment();
    } else if (peek() == '#' || peek() == '\n') {
      skip_comment();
    } else {
      const std::size_t at = pos_;
      reach(header_ + key('\n'), at);
      if (!at_end() && peek() == '=') ++pos_;
      value();
    }
    if (!at_end() && peek() == '\n' && frames_.empty()) ++pos_;
  }

  // Values, up to the end of the line at document level.
  void value() {
    while (!at_end() && deepest_ <= kMaxNesting) {
      const char c = peek();
      if (c == '\n' && frames_.empty()) return;
      if (c == '"' || c == '\'') {
        skip_string();
        continue;
      }
      ++pos_;
      if (c == '#') {
        skip_comment();
      } else if (c == '[') {
        frames_.push_back({'[', value_depth_ + 1});
        reach(value_depth_ + 1, pos_ - 1);
      } else if (c == '{') {
        frames_.push_back({'{', value_depth_});
        inline_key();
      } else if ((c == ']' || c == '}') && !frames_.empty()) {
        frames_.pop_back();
        if (!frames_.empty() && frames_.back().kind == '[') value_depth_ = frames_.back().depth;
      } else if (c == ',' && !frames_.empty() && frames_.back().kind == '{') {
        inline_key();
      }
    }
  }

  // A key inside an inline table, unless the table closes.
  void inline_key() {
    skip_blanks();
    if (at_end() || peek() == '}') return;
    const std::size_t at = pos_;
    reach(frames_.back().depth + key('}'), at);
    if (!at_end() && peek() == '=') ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::uint64_t header_ = 0;
  std::uint64_t value_depth_ = 0;
  std::uint64_t deepest_ = 0;
  std::size_t deep_at_ = 0;
};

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
    if (rules.undeclared == record::UndeclaredKeys::Reject) {
      return r.fail(read::Problem::UndeclaredKey,
                    read::undeclared_key(kDateTimeKey, record::keys(fields.columns())), n);
    }
    return true;
  }
  return r.fail_invalid_type(n, read::struct_expectation(rules.name));
}

bool RecordCursor::next_keyed(std::size_t& entry, std::size_t& index, const Node*& value) {
  while (entry < entries.size()) {
    const auto& [key, v] = entries[entry++];
    const std::string_view name = key->str();
    const std::size_t i = fields.find(name);
    if (i < fields.size()) {
      if (!fields.mark(i)) {
        return r.fail_at(read::Problem::DuplicateField, read::duplicate_field(fields[i].key),
                         key->source());
      }
      index = i;
      value = v;
      r.push_key(name);
      return true;
    }
    if (rules.undeclared == record::UndeclaredKeys::Reject) {
      return r.fail_at(read::Problem::UndeclaredKey,
                       read::undeclared_key(name, record::keys(fields.columns())), key->source());
    }
  }
  index = fields.size();
  return true;
}

bool RecordCursor::check_missing() {
  const std::size_t missing = fields.first_missing();
  if (missing == fields.size()) return true;
  return r.fail(read::Problem::MissingField, read::missing_field(fields[missing].key), *node);
}

bool RecordCursor::element(std::size_t index, const Node*& value) {
  if (index < array->size()) {
    value = array->get(index);
    return true;
  }
  value = nullptr;
  if (record::may_end_at(fields.columns(), index)) return true;
  return r.fail(
      read::Problem::InvalidLength,
      read::invalid_length(array->size(), read::positional_expectation(rules.name, fields.size())),
      *node);
}

bool RecordCursor::end_positional() {
  if (rules.extra == record::ExtraElements::Reject && array->size() > fields.size()) {
    return r.fail(read::Problem::InvalidLength,
                  read::invalid_length(array->size(),
                                       read::positional_expectation(rules.name, fields.size())),
                  *node);
  }
  return true;
}

}  // namespace detail

std::expected<Table, ReadError> parse_document(std::string_view text) {
  if (const auto deep = NestingScan(text).too_deep()) {
    ReadError out;
    out.problem = read::Problem::Syntax;
    out.description = fmt::format("exceeded maximum nested table depth of {}", kMaxNesting);
    out.line = 1;
    out.column = 1;
    for (std::size_t i = 0; i < *deep && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++out.line;
        out.column = 1;
      } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        ++out.column;
      }
    }
    return std::unexpected(std::move(out));
  }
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
