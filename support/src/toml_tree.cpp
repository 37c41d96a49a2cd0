// The one file that includes the TOML parser library. Its internal checks are made harmless in
// every build and with every compiler: with NDEBUG the library would turn them into assumptions
// (undefined behaviour when one is false), without it into aborts. Emptied, the parser goes on
// to a clean error.
#undef NDEBUG
#define TOML_ASSERT(expr) static_assert(true)
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "support/toml_tree.hpp"

namespace support::toml {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Before parsing, the text is walked once for two things that the library cannot take safely.
//
// Depth: the parser builds, and the document's destructor tears down, nested tables
// recursively, so keys that nest tables deep enough would exhaust the stack. The walk takes an
// upper bound of the depth that keys reach: the segments of the last table header, plus the
// segments of every key on the way down through inline tables, plus one per array.
//
// Characters: the library's whitespace tests reach an unreachable point on some characters
// outside ASCII. TOML allows such characters in strings and comments only, so any other one is
// refused. In a multi-line basic string the library tests for whitespace after a backslash too:
// there the first character that is not blank must be ASCII.
class Scan {
 public:
  struct Refusal {
    std::size_t offset;
    std::string description;
  };

  explicit Scan(std::string_view text) : text_(text) {
    if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
  }

  // The first place that is refused, or nothing.
  std::optional<Refusal> run() {
    while (!at_end() && !stopped()) {
      if (frames_.empty()) {
        document_line();
      } else {
        value();
      }
    }
    // The earlier of the two problems in the text.
    if (foreign_ && (!deep_at_ || foreign_->offset < *deep_at_)) return std::move(foreign_);
    if (deep_at_) {
      return Refusal{*deep_at_,
                     fmt::format("exceeded maximum nested table depth of {}", kMaxNesting)};
    }
    return std::nullopt;
  }

 private:
  struct Frame {
    char kind;            // '[' array, '{' inline table
    std::uint64_t depth;  // of the array's elements, or of the inline table itself
  };

  bool at_end() const { return pos_ >= text_.size(); }
  bool stopped() const { return deep_at_ || foreign_; }
  char peek() const { return text_[pos_]; }
  bool ahead(std::string_view token) const { return text_.substr(pos_, token.size()) == token; }

  bool ascii() const { return static_cast<unsigned char>(peek()) < 0x80; }
  bool quote() const { return peek() == '"' || peek() == '\''; }
  bool blank() const { return peek() == ' ' || peek() == '\t' || peek() == '\r'; }
  void refuse_foreign(std::string_view description) {
    if (!foreign_) foreign_ = Refusal{pos_, std::string(description)};
  }

  // Steps over one byte outside strings and comments.
  void pass() {
    if (!ascii()) refuse_foreign("non-ASCII character outside a string or comment");
    ++pos_;
  }

  // After the backslash of a multi-line basic string: an escape, or a line-ending backslash
  // with the blanks and line breaks that it trims.
  void multi_line_escape() {
    ++pos_;
    const auto trimmed = [this] { return blank() || peek() == '\n'; };
    const bool trims = !at_end() && trimmed();
    while (!at_end() && trimmed()) ++pos_;
    if (at_end()) return;
    if (!ascii()) {
      refuse_foreign("non-ASCII character after a backslash in a multi-line string");
    } else if (!trims) {
      ++pos_;  // the escaped character
    }
  }

  // Records the depth that a key or array starting at `at` reaches.
  void reach(std::uint64_t depth, std::size_t at) {
    value_depth_ = depth;
    if (depth > kMaxNesting && !deep_at_) deep_at_ = at;
  }

  void skip_blanks() {
    while (!at_end() && blank()) ++pos_;
  }

  void skip_comment() {
    while (!at_end() && peek() != '\n') ++pos_;
  }

  // A string of any of the four kinds, its opening quote at the current place.
  void skip_string() {
    const char quote = peek();
    const std::string_view triple = quote == '"' ? R"(""")" : "'''";
    const bool multi = ahead(triple);
    pos_ += multi ? 3 : 1;
    while (!at_end()) {
      if (peek() == '\\' && quote == '"' && multi) {
        multi_line_escape();
      } else if (peek() == '\\' && quote == '"') {
        pos_ += 2;
      } else if (multi ? ahead(triple) : peek() == quote) {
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

  // A key, up to `=`, `stop` or the end of its line: the number of its dotted segments. As for
  // the parser, a quote opens a string only where a segment begins.
  std::uint64_t key(char stop) {
    std::uint64_t segments = 1;
    bool segment_start = true;
    while (!at_end() && peek() != '=' && peek() != stop && peek() != '\n') {
      if (quote() && segment_start) {
        skip_string();
        segment_start = false;
      } else {
        if (peek() == '.') {
          ++segments;
          segment_start = true;
        } else if (!blank()) {
          segment_start = false;
        }
        pass();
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
      pos_ += ahead("[[") ? 2 : 1;
      header_ = key(']');
      reach(header_, at);
      rest_of_line();
    } else if (peek() == '#' || peek() == '\n') {
      skip_comment();
    } else {
      const std::size_t at = pos_;
      reach(header_ + key('\n'), at);
      if (!at_end() && peek() == '=') ++pos_;
      token_start_ = true;
      value();
    }
    if (!at_end() && peek() == '\n' && frames_.empty()) ++pos_;
  }

  // What follows a table header's key on its line: its closing brackets, blanks, a comment.
  void rest_of_line() {
    while (!at_end() && peek() != '\n' && !stopped()) {
      if (peek() == '#') {
        skip_comment();
      } else {
        pass();
      }
    }
  }

  // Values, up to the end of the line at document level. As for the parser, a quote or an
  // opening bracket or brace begins a string, an array or an inline table only where a value
  // begins; inside a bare value (a number, a date) it is one more character of it.
  void value() {
    while (!at_end() && !stopped()) {
      const char c = peek();
      if (c == '\n' && frames_.empty()) return;
      if (quote() && token_start_) {
        skip_string();
        token_start_ = false;
        continue;
      }
      pass();
      if (c == '#') {
        skip_comment();
      } else if (c == '[' && token_start_) {
        frames_.push_back({'[', value_depth_ + 1});
        reach(value_depth_ + 1, pos_ - 1);
      } else if (c == '{' && token_start_) {
        frames_.push_back({'{', value_depth_});
        inline_key();
      } else if (c == ',') {
        token_start_ = true;
        if (!frames_.empty() && frames_.back().kind == '{') inline_key();
      } else if ((c == ']' || c == '}') && !frames_.empty()) {
        frames_.pop_back();
        if (!frames_.empty() && frames_.back().kind == '[') value_depth_ = frames_.back().depth;
        token_start_ = false;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        token_start_ = false;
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
    token_start_ = true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::uint64_t header_ = 0;
  std::uint64_t value_depth_ = 0;
  bool token_start_ = false;            // a value may begin here
  std::optional<std::size_t> deep_at_;  // where the depth bound first exceeds kMaxNesting
  std::optional<Refusal> foreign_;      // the first character outside ASCII that is refused
};

// The place of a byte offset, counted as the parser counts: lines from 1, columns in characters
// from 1, the byte-order mark not counted.
Place place_at(std::string_view text, std::size_t offset) {
  Place out{1, 1};
  const std::size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  for (std::size_t i = start; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++out.line;
      out.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++out.column;
    }
  }
  return out;
}

Place place_of(const ::toml::source_region& region) {
  return {region.begin.line, region.begin.column};
}

bool before(const Place& a, const Place& b) {
  if (a.line != b.line) return a.line < b.line;
  return a.column < b.column;
}

// Recursion is bounded by the depth that the scan lets through.
Node convert(::toml::node& node) {
  const Place place = place_of(node.source());
  switch (node.type()) {
    case ::toml::node_type::table: {
      std::vector<std::pair<const ::toml::key*, ::toml::node*>> members;
      members.reserve(node.as_table()->size());
      for (auto&& [key, value] : *node.as_table()) members.emplace_back(&key, &value);
      // The library keeps its entries in key order; records read them in document order.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return before(place_of(a.first->source()), place_of(b.first->source()));
      });
      Table table;
      table.reserve(members.size());
      for (const auto& [key, value] : members) {
        table.push_back(Entry{std::string(key->str()), place_of(key->source()), convert(*value)});
      }
      return Node(std::move(table), place);
    }
    case ::toml::node_type::array: {
      Array array;
      array.reserve(node.as_array()->size());
      for (::toml::node& element : *node.as_array()) array.push_back(convert(element));
      return Node(std::move(array), place);
    }
    case ::toml::node_type::string:
      return Node(std::move(node.as_string()->get()), place);
    case ::toml::node_type::integer:
      return Node(node.as_integer()->get(), place);
    case ::toml::node_type::floating_point:
      return Node(node.as_floating_point()->get(), place);
    case ::toml::node_type::boolean:
      return Node(node.as_boolean()->get(), place);
    case ::toml::node_type::date:
    case ::toml::node_type::time:
    case ::toml::node_type::date_time:
      return Node(DateTime{}, place);
    case ::toml::node_type::none:
      break;
  }
  return Node(Table{}, place);
}

}  // namespace

std::expected<Node, ReadError> parse_document(std::string_view text) {
  if (auto refused = Scan(text).run()) {
    const Place place = place_at(text, refused->offset);
    return std::unexpected(ReadError{
        read::Problem::Syntax, std::move(refused->description), {}, place.line, place.column});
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
  return convert(result.table());
}

}  // namespace support::toml
