// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support::utf8 {

// One well-formed sequence: its code point and its length in bytes (1 to 4).
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// The well-formed sequence that starts at `pos` (before the end of `text`); nothing when the
// bytes there are not one.
std::optional<Decoded> decode(std::string_view text, std::size_t pos);

// True when the whole of `text` is well-formed UTF-8.
bool valid(std::string_view text);

// The bytes as UTF-8 text: well-formed sequences are kept, and every maximal subpart of an
// ill-formed sequence becomes one U+FFFD (the replacement practice of the Unicode standard and
// the WHATWG encoding standard).
std::string decode_lossy(std::string_view bytes);

}  // namespace support::utf8
