#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using support::utf8::decode_lossy;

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
  for (const auto& [input, expected] : cases) EXPECT_EQ(decode_lossy(input), expected);
}

}  // namespace
