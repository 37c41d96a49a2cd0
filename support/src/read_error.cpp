/*
 * Builds the wording of read errors as plain strings and keeps no state. The `found_*` functions
 * describe what the input held and the `*_expectation` functions what a record wanted; such texts
 * are passed to `invalid_type`, `invalid_length` and `invalid_value`, which join the two sides.
 * Errors about an unknown key or variant list the accepted names through `one_of`.
 */
#include "support/read_error.hpp"

#include <fmt/format.h>

namespace support::read {

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // Meant for three or more names. An empty span would also get here and leave a bare "one of ",
  // so both callers handle an empty list before they call.
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string struct_expectation(std::string_view record) {
  return fmt::format("struct {}", record);
}

std::string positional_expectation(std::string_view record, std::uint64_t fields) {
  // Just a count of 1 takes the singular; zero fields give "with 0 elements".
  return fmt::format("struct {} with {} element{}", record, fields, fields == 1 ? "" : "s");
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string undeclared_key(std::string_view key, std::span<const std::string_view> declared) {
  if (declared.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(declared));
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", text);
  return fmt::format("unknown variant `{}`, expected {}", text, one_of(variants));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_length(std::uint64_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string found_string(std::string_view text) {
  std::string out = "string \"";
  // Bytes are read as unsigned so that the bytes of a multi-byte UTF-8 character reach the default
  // branch as 0x80 or more and are copied unchanged. As signed chars they would be negative and
  // pass the `< 0x20` test.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string found_integer(std::string_view digits) {
  return fmt::format("integer `{}`", digits);
}
std::string found_float(std::string_view text) {
  return fmt::format("floating point `{}`", text);
}
std::string found_bool(bool value) {
  return fmt::format("boolean `{}`", value);
}

}  // namespace support::read
