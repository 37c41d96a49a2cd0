// Where push and pull take the service URL and the token from.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/testing/tree.hpp"
#include "zvpkg-cli/cmd/ridevaz_run.hpp"

namespace zvpkg::cmd::ridevaz_run {
namespace {

// Calls `RidevazConfig::resolve` with a token value and a home directory, and checks the URL and
// token it yields or the exact error message. Both inputs are plain arguments, so the tests leave
// the environment of the process alone. The configuration file is written at its usual place below
// a temporary tree that serves as the home directory.
const std::string kDefault(default_endpoint());
const std::string kNoToken =
    "RIDEVAZ_API_TOKEN not set and ~/.config/zvpkg/config.toml has no [factory] token";

TEST(RidevazConfig, TheBuiltInEndpointIsHttpsWithoutTrailingSlash) {
  EXPECT_TRUE(kDefault.starts_with("https://"));
  EXPECT_FALSE(kDefault.ends_with("/"));
}

// With a `result`, resolving must succeed and `error` is not looked at; without one it must fail
// with exactly that text.
struct Case {
  const char* name;
  std::optional<std::string> env;     // RIDEVAZ_API_TOKEN
  std::optional<std::string> config;  // the file's content; none: no file
  std::optional<RidevazConfig> result;
  std::string error;
};

// The URL of the file counts only together with the token of the file. A token from the
// environment goes with the built-in endpoint even when the file names another.
TEST(RidevazConfig, PrecedenceOfEnvironmentFileAndDefault) {
  const std::string factory = "[factory]\nurl = \"http://127.0.0.1:9\"\ntoken = \"file-token\"\n";
  // Empty texts are not all treated alike: an empty variable or token counts as absent, while an
  // empty url is kept. In the type errors the column is that of the value: in `token = 5` the 5 is
  // the ninth character.
  const Case cases[] = {
      {"environment wins and the file's url has no effect", "env-token", factory,
       RidevazConfig{kDefault, "env-token"}, ""},
      {"environment without a file", "env-token", std::nullopt,
       RidevazConfig{kDefault, "env-token"}, ""},
      {"an empty variable falls through to the file", "", factory,
       RidevazConfig{"http://127.0.0.1:9", "file-token"}, ""},
      {"file token without url", std::nullopt, "[factory]\ntoken = \"t\"\n",
       RidevazConfig{kDefault, "t"}, ""},
      {"an empty url is taken as written", std::nullopt, "[factory]\nurl = \"\"\ntoken = \"t\"\n",
       RidevazConfig{"", "t"}, ""},
      {"unknown keys at both levels are ignored", std::nullopt,
       "top = [1, {a = 2}]\n[factory]\ntoken = \"t\"\nextra = 3\n[other]\nx = true\n",
       RidevazConfig{kDefault, "t"}, ""},
      {"dotted keys", std::nullopt, "factory.token = \"t\"\n", RidevazConfig{kDefault, "t"}, ""},
      {"an empty token", std::nullopt, "[factory]\nurl = \"https://x\"\ntoken = \"\"\n",
       std::nullopt, kNoToken},
      {"no token", std::nullopt, "[factory]\nurl = \"https://x\"\n", std::nullopt, kNoToken},
      {"no [factory] table", std::nullopt, "[ridevaz]\ntoken = \"t\"\n", std::nullopt, kNoToken},
      {"an empty file", std::nullopt, "", std::nullopt, kNoToken},
      {"no file", std::nullopt, std::nullopt, std::nullopt, kNoToken},
      {"a value of the wrong type", std::nullopt, "[factory]\ntoken = 5\n", std::nullopt,
       "invalid config file: invalid type: integer `5`, expected a string for key "
       "`factory.token` at line 2, column 9"},
      {"a table of the wrong type", std::nullopt, "factory = 1\n", std::nullopt,
       "invalid config file: invalid type: integer `1`, expected struct RidevazSection for key "
       "`factory` at line 1, column 11"},
  };
  for (const Case& c : cases) {
    // A new home for each case, so a case without a file does not find the one of the case before.
    support::testing::Tree home;
    if (c.config) home.file(".config/zvpkg/config.toml", *c.config);
    auto resolved = RidevazConfig::resolve(c.env, home.root);
    if (c.result) {
      // Must be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().message();
      EXPECT_EQ(*resolved, *c.result) << c.name;
    } else {
      ASSERT_FALSE(resolved) << c.name;
      EXPECT_EQ(resolved.error().message(), c.error) << c.name;
    }
  }
}

TEST(RidevazConfig, BadTomlIsAParseError) {
  // A repeated key, an unclosed table header and a missing key. Only the prefix is checked, as the
  // rest is the wording of the parser.
  for (const char* text : {"[factory]\ntoken = \"a\"\ntoken = \"b\"\n", "[factory\n", "= 1\n"}) {
    support::testing::Tree home;
    home.file(".config/zvpkg/config.toml", text);
    auto resolved = RidevazConfig::resolve(std::nullopt, home.root);
    ASSERT_FALSE(resolved) << text;
    EXPECT_TRUE(resolved.error().message().starts_with("invalid config file: "))
        << resolved.error().message();
  }
}

TEST(RidevazConfig, NoHomeOrNoRegularFileMeansNoToken) {
  EXPECT_EQ(RidevazConfig::resolve(std::nullopt, std::nullopt).error().message(), kNoToken);
  support::testing::Tree home;
  // A directory in place of the file is treated like no file, not reported as a read error.
  home.dir(".config/zvpkg/config.toml");
  EXPECT_EQ(RidevazConfig::resolve(std::nullopt, home.root).error().message(), kNoToken);
  // A link to a regular file is followed.
  home.file("real.toml", "[factory]\ntoken = \"linked\"\n");
  // A second tree is needed because the path in `home` is already taken by the directory. The link
  // points into `home`, which has to stay alive until the call below.
  support::testing::Tree other;
  other.link(".config/zvpkg/config.toml", home.root / "real.toml");
  EXPECT_EQ(RidevazConfig::resolve(std::nullopt, other.root)->token, "linked");
}

}  // namespace
}  // namespace zvpkg::cmd::ridevaz_run
