// The vocabulary of typed-record reading errors, one wording for every reader of the system
// (JSON documents, TOML manifests, the world file).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support::read {

// What kind of problem stopped a typed read.
enum class Problem {
  Syntax,          // the text is not well-formed (carries the parser's own description)
  MissingField,    // "missing field `id`"
  DuplicateField,  // "duplicate field `id`"
  UndeclaredKey,   // "unknown field `x`, expected one of `a`, `b`"
  InvalidType,     // "invalid type: string \"x\", expected u64"
  InvalidLength,   // "invalid length 1, expected struct X with 8 elements"
  InvalidValue,    // "invalid value: integer `-1`, expected u64"
  UnknownVariant,  // "unknown variant `x`, expected `a` or `b`"
  Trailing,        // "trailing characters"
  TooDeep,         // "recursion limit exceeded"
};

// Expectation texts of a record: "struct X", and for the positional form
// "struct X with N elements" ("... with 1 element").
std::string struct_expectation(std::string_view record);
std::string positional_expectation(std::string_view record, std::uint64_t fields);

// The descriptions, without any place suffix.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string undeclared_key(std::string_view key, std::span<const std::string_view> declared);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t length, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
inline constexpr std::string_view kTrailing = "trailing characters";
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";

// How a value that was found is named in invalid-type and invalid-value texts.
std::string found_string(std::string_view text);     // string "text" (quotes and escapes as Rust)
std::string found_integer(std::string_view digits);  // integer `42`
std::string found_float(std::string_view text);      // floating point `1.5`
std::string found_bool(bool value);                  // boolean `true`
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundDateTime = "date-time";

// Expectation texts of the plain value kinds.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectVariantIdentifier = "variant identifier";

}  // namespace support::read
