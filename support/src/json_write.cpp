#include "support/json_write.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace support::json {

std::string write_pretty(const Value& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_compact(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::size_t plain_text_end(std::string_view text, std::size_t from) {
  // Eight bytes at a time while none of them is '"', '\\' or below 0x20 (the usual tests for a
  // zero byte and for a byte below a bound; a byte of 0x80 or above never counts as below).
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = from;
  while (text.size() - i >= 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, text.data() + i, 8);
    const std::uint64_t quote = v ^ (kOnes * '"');
    const std::uint64_t backslash = v ^ (kOnes * '\\');
    const std::uint64_t found =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((v - kOnes * 0x20) & ~v);
    if ((found & kHigh) != 0) break;
    i += 8;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; (i = plain_text_end(text, i)) < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text, run, i - run);
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"':
      case '\\':
        out += static_cast<char>(c);
        break;
      case '\b':
        out += 'b';
        break;
      case '\t':
        out += 't';
        break;
      case '\n':
        out += 'n';
        break;
      case '\f':
        out += 'f';
        break;
      case '\r':
        out += 'r';
        break;
      default:
        out += "u00";
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
    }
  }
  out.append(text, run);
  out += '"';
}

void sort_keys(Value& value) {
  if (value.is_array()) {
    for (Value& element : value) sort_keys(element);
  } else if (value.is_object()) {
    ObjectMembers& list = members(value);
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(list.begin(), list.end(), by_key)) {
      // The members' keys are const: the object is rebuilt in order.
      std::vector<std::size_t> order(list.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::stable_sort(order.begin(), order.end(), [&list](std::size_t a, std::size_t b) {
        return list[a].first < list[b].first;
      });
      ObjectMembers sorted;
      sorted.reserve(list.size());
      for (std::size_t i : order) sorted.emplace_back(list[i].first, std::move(list[i].second));
      list.swap(sorted);
    }
    for (auto& member : list) sort_keys(member.second);
  }
}

}  // namespace support::json
