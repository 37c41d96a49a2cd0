// UTF-8 decoding of bytes that may not be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace support::utf8 {

// The bytes as UTF-8 text: well-formed sequences are kept, and every maximal subpart of an
// ill-formed sequence becomes one U+FFFD (the replacement practice of the Unicode standard and
// the WHATWG encoding standard).
std::string decode_lossy(std::string_view bytes);

}  // namespace support::utf8
