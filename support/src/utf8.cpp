#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace support::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Subpart {
  std::size_t length;  // at least 1
  bool complete;       // a whole well-formed sequence
};

// The longest run at `i` (a byte of 0x80 or above) that is, or can still begin, a well-formed
// sequence; a byte that can start none is a run of one.
Subpart subpart(std::string_view bytes, std::size_t i) {
  const unsigned b0 = static_cast<unsigned char>(bytes[i]);
  std::size_t length = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xbf;  // the allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    if (b0 == 0xe0) lo = 0xa0;  // overlong below
    if (b0 == 0xed) hi = 0x9f;  // surrogates above
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    if (b0 == 0xf0) lo = 0x90;  // overlong below
    if (b0 == 0xf4) hi = 0x8f;  // beyond U+10FFFF above
  }
  if (length == 0) return {1, false};
  std::size_t taken = 1;
  while (taken < length && i + taken < bytes.size()) {
    const unsigned b = static_cast<unsigned char>(bytes[i + taken]);
    if (b < (taken == 1 ? lo : 0x80) || b > (taken == 1 ? hi : 0xbf)) break;
    ++taken;
  }
  return {taken, taken == length};
}

// Where the run of ASCII bytes from `i` ends; eight bytes at a time while none has its top bit.
std::size_t ascii_end(std::string_view bytes, std::size_t i) {
  constexpr std::uint64_t kTopBits = 0x8080808080808080ull;
  while (bytes.size() - i >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & kTopBits) != 0) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::optional<Decoded> decode(std::string_view text, std::size_t pos) {
  const unsigned b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return Decoded{b0, 1};
  const Subpart part = subpart(text, pos);
  if (!part.complete) return std::nullopt;
  // The lead byte keeps 7 - length bits; each continuation byte gives six.
  char32_t c = b0 & (0x7fu >> part.length);
  for (std::size_t k = 1; k < part.length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3fu);
  }
  return Decoded{c, part.length};
}

bool valid(std::string_view text) {
  std::size_t i = ascii_end(text, 0);
  while (i < text.size()) {
    const Subpart part = subpart(text, i);
    if (!part.complete) return false;
    i = ascii_end(text, i + part.length);
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII runs are copied as they are.
    const std::size_t run = ascii_end(bytes, i);
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    const Subpart part = subpart(bytes, i);
    if (part.complete) {
      out.append(bytes.substr(i, part.length));
    } else {
      out.append(kReplacement);
    }
    i += part.length;
  }
  return out;
}

std::string printable(std::string_view bytes) {
  const std::string text = decode_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // C0 and DEL are single bytes; the C1 controls are 0xC2 0x80 to 0xC2 0x9F.
    const bool c1 =
        b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (b < 0x20 || b == 0x7f || c1) {
      out.append(kReplacement);
      if (c1) ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::size_t incomplete_tail(std::string_view bytes) {
  // A lead byte among the last three whose sequence runs, well-formed so far, to the end.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const std::size_t at = bytes.size() - back;
    const unsigned b = static_cast<unsigned char>(bytes[at]);
    if (b < 0x80) return 0;
    if (b < 0xc0) continue;              // a continuation byte: its lead lies further back
    if (b < 0xc2 || b > 0xf4) return 0;  // starts no sequence
    const Subpart part = subpart(bytes, at);
    return !part.complete && part.length == back ? back : 0;
  }
  return 0;
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // One pass forward: the start of the first character that is not white space, and the end
  // of the last one.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode(text, i);
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_white_space(decoded->code_point)) {
      if (begin == text.size()) begin = i;
      end = i + length;
    }
    i += length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace support::utf8
