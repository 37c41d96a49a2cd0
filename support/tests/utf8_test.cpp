#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

using support::utf8::decode;
using support::utf8::decode_lossy;
using support::utf8::valid;

TEST(Utf8, DecodeLossyReplacesEachMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain/ascii.json", "plain/ascii.json"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      // A truncated sequence is one subpart; the byte after it starts anew.
      {"\xe2\x82"
       "a",
       r + "a"},
      {"\xf0\x9f\x98", r},
      // Bytes that can never start or continue a sequence here: one replacement each.
      {"\xc0\xaf", r + r},
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xe0\x80\x80", r + r + r},          // overlong
      {"\x80\x80", r + r},
      // The example of the Unicode standard's replacement practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(decode_lossy(input), expected);
    // Valid exactly where nothing was replaced.
    EXPECT_EQ(valid(input), expected == input) << testing::PrintToString(input);
  }
}

TEST(Utf8, ValidIsStrict) {
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid("plain"));
  EXPECT_TRUE(valid("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
  EXPECT_TRUE(valid("\xf4\x8f\xbf\xbf"));                      // U+10FFFF
  EXPECT_FALSE(valid("\x80"));                                 // lone continuation
  EXPECT_FALSE(valid("\xc3"));                                 // cut short
  EXPECT_FALSE(valid("\xe2\x82"));                             // cut short
  EXPECT_FALSE(valid("\xe0\x80\xaf"));                         // overlong
  EXPECT_FALSE(valid("\xf4\x90\x80\x80"));                     // above U+10FFFF
  EXPECT_FALSE(valid("\xed\xbf\xbf"));                         // surrogate
  EXPECT_FALSE(valid("\xc3\x28"));                             // bad continuation
  EXPECT_FALSE(valid("ok\xe2\x82"));                           // cut short at the end
}

TEST(Utf8, DecodeGivesCodePointAndLength) {
  const std::tuple<std::string, char32_t, std::size_t> cases[] = {
      {"a", U'a', 1},
      {std::string("\0", 1), U'\0', 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc2\xa0x", 0xA0, 2},  // only the sequence at the position counts
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
  };
  for (const auto& [text, code_point, length] : cases) {
    auto d = decode(text, 0);
    ASSERT_TRUE(d) << testing::PrintToString(text);
    EXPECT_EQ(d->code_point, code_point) << testing::PrintToString(text);
    EXPECT_EQ(d->length, length) << testing::PrintToString(text);
  }
  EXPECT_EQ(decode("x\xe3\x80\x80", 1)->code_point, 0x3000u);
  for (std::string bad : {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(decode(bad, 0)) << testing::PrintToString(bad);
  }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeSet) {
  for (char32_t c : {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x200a, 0x2028,
                     0x2029, 0x202f, 0x205f, 0x3000}) {
    EXPECT_TRUE(support::utf8::is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0e, 0x1f, 0x21, 0x84, 0x86, 0x180e, 0x200b, 0x2060, 0xfeff}) {
    EXPECT_FALSE(support::utf8::is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Utf8, TrimWhiteSpace) {
  using support::utf8::trim_white_space;
  const std::tuple<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xc2\xa0\xe3\x80\x80", ""},  // U+00A0, U+3000
      {"  v1.2.3 \n", "v1.2.3"},
      {"\xe2\x80\xa8x y\xc2\x85", "x y"},                          // U+2028 before, U+0085 after
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not space
      {" \xff ", "\xff"},                                          // an ill-formed byte is kept
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(trim_white_space(text), want) << testing::PrintToString(text);
  }
}

// The bytes to hold back at a cut: only the start of a sequence that could still be completed.
TEST(Utf8, IncompleteTail) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xc3", 1},             // é cut after its first byte
      {"a\xc3\xa9", 0},         // whole
      {"\xe2\x82", 2},          // € cut after two bytes
      {"\xf0\x9f\x98", 3},      // a four-byte sequence cut after three
      {"\xf0\x9f\x98\x80", 0},  // whole
      {"a\x80", 0},             // a stray continuation byte: decided already
      {"\xc0", 0},              // can start no sequence
      {"\xe0\x80", 0},          // overlong: broken already
      {"\xed\xa0", 0},          // a surrogate: broken already
      {"\xc3\xa9\xe2", 1},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(support::utf8::incomplete_tail(bytes), want) << testing::PrintToString(bytes);
  }
}

}  // namespace

TEST(Utf8, PrintableReplacesEveryControlCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, \u00e9 \u4e2d \U0001F600", "plain text, \u00e9 \u4e2d \U0001F600"},
      {"", ""},
      // Line feed and tab too: a server's text cannot start an "error:" line of its own.
      {"line 1\n\tline 2", "line 1" + r + r + "line 2"},
      {"a\x1b[31mb\rc\x7f\x00"
       "d",
       "a" + r + "[31mb" + r + "c" + r},
      {std::string("x\0y", 3), "x" + r + "y"},
      {std::string("\x01\x1f\x20\x7e\x7f", 5), r + r + " ~" + r},
      // The C1 controls U+0080 to U+009F, and the characters just past them.
      {"\xC2\x80\xC2\x9B"
       "2J \xC2\x9F\xC2\xA0\xC2\xBF",
       r + r + "2J " + r + "\u00a0\u00bf"},
      // Ill-formed bytes, as decode_lossy replaces them; a lone 0xC2 is one of them.
      {"\xFF"
       "a\xC2",
       r + "a" + r},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(support::utf8::printable(input), expected) << testing::PrintToString(input);
  }
}
