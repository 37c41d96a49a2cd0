// Canonical JSON: compact, with the members of every object, at every depth, in ascending byte
// order of their keys. Two documents that read as the same value have the same canonical text,
// whatever the order of their members, their white space or their escapes; this is the text
// that content hashes are taken over.
//
// Scalars come out as write_compact writes the value that read_json(Reader&, Value&) makes of
// them; a key given twice keeps its last value, as that reader does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_read.hpp"
#include "support/json_write.hpp"

namespace support::json {

// Copies values from a reader in canonical form. Keeps its scratch space from one value to the
// next, so that copying many small documents allocates nothing once it has warmed up.
class CanonicalCopier {
 public:
  // Reads the next value from `r` and appends its canonical text to `out`; false (with the
  // error recorded in `r`) when the value cannot be read.
  bool copy(Reader& r, std::string& out);

 private:
  struct Member {
    std::size_t key = 0;  // the decoded key in the level's `keys`
    std::size_t key_size = 0;
    std::size_t begin = 0;  // the member's text ("key":value) in the output
    std::size_t end = 0;
  };
  struct Level {
    std::vector<Member> members;
    std::string keys;
  };
  bool value(Reader& r, std::string& out, std::size_t depth);
  bool object(Reader& r, std::string& out, std::size_t depth);
  void reorder(Level& level, std::string& out, std::size_t body);

  std::vector<Level> levels_;  // one per object nesting depth
  std::vector<std::size_t> order_;
  std::string body_;
};

// The canonical text of a value; nothing when one of its texts is not valid UTF-8.
std::optional<std::string> write_canonical(const Value& value);

// A quick test that `text`, which must be UTF-8, is one value in canonical form already, so that
// copying it would give it back unchanged: no white space, strings escaped as the writers escape
// them, integers in plain decimal within the 64-bit ranges, object keys without escapes in
// strictly ascending order, at most `max_depth` levels of nesting. False for anything else,
// canonical texts with fractional numbers or escaped keys included: those need copying.
bool is_canonical(std::string_view text, std::uint32_t max_depth = kMaxDepth);

}  // namespace support::json
