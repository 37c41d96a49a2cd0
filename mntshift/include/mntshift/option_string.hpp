#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mntshift {

// Splits a mount option string into its elements: a backslash is dropped and the character after
// it is taken literally, every other comma ends an element, a backslash at the very end ends the
// string. There is always one element more than there are unescaped commas.
std::vector<std::string> split_option_string(std::string_view text);

// One element of an option string: the key after the leading blanks and tabs, and the text after
// the first "=" when the element has one.
struct OptionElement {
  std::string key;
  std::optional<std::string> value;
};

OptionElement parse_option_element(std::string_view element);

// Keys whose values are credentials: they hold "pass", "secret" or "token" in any case.
bool is_sensitive_key(std::string_view key);

// The value as it may be shown: "***" for a non-empty value of a sensitive key.
std::string shown_value(std::string_view key, std::string_view value);

// The option string as it may be shown: the text unchanged, except that every non-empty value of
// a sensitive key becomes "***".
std::string redact_option_string(std::string_view text);

}  // namespace mntshift
