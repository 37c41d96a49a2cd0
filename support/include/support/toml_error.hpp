// The error of typed TOML reading, apart from the reader itself so that record headers can name
// it without pulling in the TOML parser.
#pragma once

#include <cstdint>
#include <string>

#include "support/read_error.hpp"

namespace support::toml {

struct ReadError {
  read::Problem problem = read::Problem::Syntax;
  std::string description;  // e.g. "missing field `id`", or the parser's text for a syntax error
  std::string key_path;     // e.g. "module.kind"; empty at the document root and for syntax errors
  std::uint64_t line = 0;   // 1-based; 0 when the place is unknown
  std::uint64_t column = 0;

  // One line: the description, then " for key `<path>`" when there is a path, then
  // " at line L, column C" when the place is known.
  std::string message() const;

  bool operator==(const ReadError&) const = default;
};

}  // namespace support::toml
