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

// Text from outside made safe to show on a terminal: decode_lossy, then every control character
// (U+0000 to U+001F, line feed and tab included, U+007F, U+0080 to U+009F) becomes U+FFFD, so
// that the text can neither move the cursor nor start a line of its own. Other text is kept.
std::string printable(std::string_view bytes);

// How many bytes at the end of `bytes` begin a well-formed sequence that is cut short (0 to 3):
// what to hold back when text is cut, or taken in pieces, so that no character is split.
std::size_t incomplete_tail(std::string_view bytes);

// White space in the Unicode sense (the White_Space property): tab to carriage return, the
// blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without the white space at its start and end. `text` is UTF-8; an ill-formed
// sequence counts as a character that is not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace support::utf8
