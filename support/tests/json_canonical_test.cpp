#include "support/json_canonical.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/json_read.hpp"
#include "support/json_write.hpp"

namespace {

namespace json = support::json;

std::string copy(json::CanonicalCopier& copier, std::string_view text) {
  json::Reader r(text);
  std::string out;
  EXPECT_TRUE(copier.copy(r, out) && r.finish()) << text;
  return out;
}

// Each text, its canonical form; the copier, the value path (read, write_canonical) and a
// sorted value written compact must all give it.
TEST(JsonCanonical, OneFormWhateverTheSpelling) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"( { "a" : [ 1 , { "d":null, "c":true } ] , "A" : false } )",
       R"({"A":false,"a":[1,{"c":true,"d":null}]})"},
      // Byte order of the decoded keys: "\n" (0x0a) before "A", U+00E9 after "z".
      {R"({"z":0,"\u00e9":1,"A":2,"\n":3})", "{\"\\n\":3,\"A\":2,\"z\":0,\"\xc3\xa9\":1}"},
      {R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      // A key given twice keeps its last value.
      {R"({"k":1,"j":0,"k":2})", R"({"j":0,"k":2})"},
      {R"({"k":{"y":1},"k":{"x":2}})", R"({"k":{"x":2}})"},
      // Strings: escapes decoded and written the one way.
      {R"("\/\u0041\u00e9\ud83d\ude00\u2028")", "\"/A\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xa8\""},
      {R"("\b\f\n\r\t\u0001\u001f\u007f\"\\")", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\\"\\\\\""},
      // Numbers: integers as they are, everything else as the writer writes a double.
      {"[0,-1,18446744073709551615,-9223372036854775808]",
       "[0,-1,18446744073709551615,-9223372036854775808]"},
      {"[-0,1.0,1e2,1.5E-7,18446744073709551616,-9223372036854775809]",
       "[-0.0,1.0,100.0,1.5e-07,1.8446744073709552e+19,-9.223372036854776e+18]"},
      {"[[],{},\"\",null]", "[[],{},\"\",null]"},
  };
  json::CanonicalCopier copier;
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(copy(copier, text), want) << text;
    auto value = json::read_document<json::Value>(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(json::write_canonical(*value), want) << text;
    json::sort_keys(*value);
    EXPECT_EQ(json::write_compact(*value), want) << text;
  }
}

TEST(JsonCanonical, DeepUnorderedObjectsReuseTheScratchSpace) {
  // {"z":{"z":...1,"a":0},"a":0} comes out as {"a":0,"z":{"a":0,"z":...1}}.
  std::string text = "1";
  std::string expected = "1";
  for (int i = 0; i < 100; ++i) {
    text = "{\"z\":" + text + ",\"a\":0}";
    expected = "{\"a\":0,\"z\":" + expected + "}";
  }
  json::CanonicalCopier copier;
  EXPECT_EQ(copy(copier, text), expected);
  EXPECT_EQ(copy(copier, R"({"b":[{"d":1,"c":2}],"a":3})"), R"({"a":3,"b":[{"c":2,"d":1}]})");
}

// A text the value reader refuses is refused with the same message.
TEST(JsonCanonical, RefusesWhatTheValueReaderRefuses) {
  const std::string cases[] = {
      R"({"a":1,})", R"({"a" 1})", R"([1,2)", "1e400",
      R"("\ud800")", "01",         "nul",     std::string(200, '[') + std::string(200, ']'),
  };
  json::CanonicalCopier copier;
  for (const std::string& text : cases) {
    json::Reader r(text);
    std::string out;
    EXPECT_FALSE(copier.copy(r, out) && r.finish()) << text;
    auto value = json::read_document<json::Value>(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(r.take_error().message(), value.error().message()) << text;
  }
}

// Whatever the quick test takes is a fixed point of copying; it declines what would change and
// the canonical texts it does not try to prove (fractions, escaped keys).
TEST(JsonCanonical, QuickTestOfTheCanonicalForm) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":1,"b":[true,false,null,"x"],"c":{}})", true},
      {R"({"":0,"A":-1,"a":18446744073709551615,"b":-9223372036854775808})", true},
      {"\"\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u001f\x7f\xc3\xa9/\"", true},
      {"[]", true},
      {"0", true},
      {R"({"b":1,"a":2})", false},  // out of order
      {R"({"a":1,"a":1})", false},  // a key twice
      {R"({"a": 1})", false},       // white space
      {R"( {"a":1})", false},
      {R"({"\n":1})", false},  // an escaped key
      {R"({a":1})", false},    // a key without its opening quote
      {R"({"a":1,,b":2})", false},
      {R"("\/")", false},  // an escape the writers do not use
      {R"("\u0041")", false},
      {R"("\u000a")", false},  // "\n" has a short form
      {R"("\u001F")", false},  // upper-case digits
      {"\"\x01\"", false},     // a raw control character
      {"1.0", false},
      {"1e2", false},
      {"-0", false},
      {"01", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"[1,]", false},
      {"[1", false},
      {"nul", false},
      {"1 2", false},
      {"", false},
  };
  json::CanonicalCopier copier;
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(json::is_canonical(text), canonical) << text;
    if (canonical) {
      EXPECT_EQ(copy(copier, text), text);
    }
  }
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::is_canonical(deep));
  EXPECT_FALSE(json::is_canonical(deep, 127));
  EXPECT_FALSE(json::is_canonical("[" + deep + "]"));
}

TEST(JsonCanonical, TextThatIsNotUtf8CannotBeWritten) {
  json::Value v = json::Value::object();
  v["k"] = std::string("\xff");
  EXPECT_FALSE(json::write_canonical(v));
  v["k"] = json::Value::array({std::string("ok"), std::string("\xc3")});
  EXPECT_FALSE(json::write_canonical(v));
}

}  // namespace
