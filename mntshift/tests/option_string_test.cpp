#include "mntshift/option_string.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mntshift {
namespace {

TEST(OptionString, SplitsOnUnescapedCommas) {
  struct Case {
    std::string text;
    std::vector<std::string> elements;
  };
  const std::vector<Case> cases = {
      {"size=1m,mode=0755", {"size=1m", "mode=0755"}},
      {"a\\,b", {"a,b"}},           // an escaped comma stays in the element
      {"a\\\\b,c", {"a\\b", "c"}},  // a doubled backslash leaves one
      {"\\x\\=y", {"x=y"}},         // any escaped character is taken literally
      {"", {""}},
      {",a", {"", "a"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"ab\\", {"ab"}},  // a backslash at the very end ends the string
      {"a,\\", {"a", ""}},
      {"a\\\\,b", {"a\\", "b"}},  // the comma after an escaped backslash splits
  };
  for (const Case& c : cases) EXPECT_EQ(split_option_string(c.text), c.elements) << c.text;
}

TEST(OptionString, ParsesKeyAndValue) {
  struct Case {
    std::string element;
    std::string key;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"size=1m", "size", "1m"},
      {" \tro", "ro", std::nullopt},  // leading blanks and tabs are skipped
      {"ro ", "ro ", std::nullopt},   // nothing else is trimmed
      {"x=a=b", "x", "a=b"},          // the key ends at the first "="
      {"x=", "x", ""},
      {"=v", "", "v"},
      {" a b = c", "a b ", " c"},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    OptionElement parsed = parse_option_element(c.element);
    EXPECT_EQ(parsed.key, c.key) << c.element;
    EXPECT_EQ(parsed.value, c.value) << c.element;
  }
}

TEST(OptionString, HidesCredentialValues) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"size=1m,mode=0755", "size=1m,mode=0755"},
      {"password=hunter2", "password=***"},
      {"size=1m,Token=abc,mode=1", "size=1m,Token=***,mode=1"},
      {"my_SECRET=a\\,b,ro", "my_SECRET=***,ro"},  // the escaped comma belongs to the value
      {" pass=x", " pass=***"},
      {"pa\\ss=abc", "pa\\ss=***"},      // the key is judged after unescaping
      {"secret\\=abc", "secret\\=***"},  // an escaped "=" still ends the key
      {"passwd", "passwd"},              // a flag has no value to hide
      {"pass=", "pass="},
      {"user=pass", "user=pass"},  // only the key decides
      {"x=token=abc", "x=token=abc"},
      {"a=1,tokens=b\\", "a=1,tokens=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_option_string(c.text), c.shown) << c.text;

  EXPECT_EQ(shown_value("DbPassword", "x"), "***");
  EXPECT_EQ(shown_value("size", "1m"), "1m");
  EXPECT_EQ(shown_value("token", ""), "");
}

}  // namespace
}  // namespace mntshift
