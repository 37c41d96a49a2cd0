// JSON writing in the system's layout.
//
// Pretty form: two blanks of indentation per level, one member or element per line, "[]" and
// "{}" for empty containers, no newline after the closing bracket. Strings escape only the
// quotation mark, the reverse solidus, \b \t \n \f \r and other characters below U+0020
// (as \u00xx with lower-case digits); everything else is written as UTF-8.
// Records build an ordered_json in declaration order; maps come out in byte order of their
// keys when built from std::map<std::string, ...>.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace support::json {

using Value = nlohmann::ordered_json;

std::string write_pretty(const Value& value);
std::string write_compact(const Value& value);

}  // namespace support::json
