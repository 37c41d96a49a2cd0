#include "mntshift/option_string.hpp"

#include <cctype>
#include <cstddef>

namespace mntshift {

namespace {

// One character of an element after unescaping, with where it stands in the raw text.
struct RawChar {
  char c;
  std::size_t pos;
};

// Walks the raw text once and hands each element to `emit`: its unescaped characters and the raw
// position of the comma or of the end of the text that ends it.
template <typename Emit>
void walk_elements(std::string_view text, Emit emit) {
  std::vector<RawChar> chars;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) break;  // a lone trailing backslash ends the string
      chars.push_back({text[i + 1], i + 1});
      i += 2;
      continue;
    }
    if (c == ',') {
      emit(chars, i);
      chars.clear();
      ++i;
      continue;
    }
    chars.push_back({c, i});
    ++i;
  }
  emit(chars, text.size());
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> split_option_string(std::string_view text) {
  std::vector<std::string> elements;
  walk_elements(text, [&](const std::vector<RawChar>& chars, std::size_t) {
    std::string element;
    element.reserve(chars.size());
    for (const RawChar& rc : chars) element.push_back(rc.c);
    elements.push_back(std::move(element));
  });
  return elements;
}

OptionElement parse_option_element(std::string_view element) {
  std::size_t begin = 0;
  while (begin < element.size() && is_blank(element[begin])) ++begin;
  std::string_view rest = element.substr(begin);
  std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return {std::string(rest), std::nullopt};
  return {std::string(rest.substr(0, eq)), std::string(rest.substr(eq + 1))};
}

bool is_sensitive_key(std::string_view key) {
  std::string lower;
  lower.reserve(key.size());
  for (char c : key)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.find("pass") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("token") != std::string::npos;
}

std::string shown_value(std::string_view key, std::string_view value) {
  if (!value.empty() && is_sensitive_key(key)) return "***";
  return std::string(value);
}

std::string redact_option_string(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t copied = 0;  // raw text up to here is already in `shown`
  walk_elements(text, [&](const std::vector<RawChar>& chars, std::size_t end) {
    std::size_t k = 0;
    while (k < chars.size() && is_blank(chars[k].c)) ++k;
    std::string key;
    std::size_t eq = k;
    for (; eq < chars.size() && chars[eq].c != '='; ++eq) key.push_back(chars[eq].c);
    if (eq + 1 < chars.size() && is_sensitive_key(key)) {
      // Keep the raw text through the "=", hide the rest of the element.
      std::size_t value_start = chars[eq].pos + 1;
      shown.append(text.substr(copied, value_start - copied));
      shown.append("***");
      copied = end;
    }
  });
  shown.append(text.substr(copied));
  return shown;
}

}  // namespace mntshift
