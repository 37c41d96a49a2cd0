// References, URLs, file names, the push metadata and the safe-text rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zvpkg-cli/cmd/ridevaz_run.hpp"
#include "zvpkg-cli/http.hpp"

namespace zvpkg::cmd::ridevaz_run {
namespace {

// The first '@' ends the id, so "a@b@c" gives id "a" and version "b@c": a version may hold '@', an
// id cannot. Dots inside a part are accepted, as in "a..b" and ".1"; only a part that is exactly
// "." or ".." is refused, as the next test shows.
TEST(PackageRef, SplitsAtTheFirstAt) {
  struct Case {
    std::string text, id, version;
  };
  for (const Case& c :
       {Case{"ob.ai.module.x@1.0.0", "ob.ai.module.x", "1.0.0"}, Case{"a@b@c", "a", "b@c"},
        Case{"a@1.0.0+build.5", "a", "1.0.0+build.5"}, Case{"a..b@.1", "a..b", ".1"}}) {
    auto ref = parse_package_ref(c.text);
    // Must stop the test on failure, since the next check dereferences the result.
    ASSERT_TRUE(ref) << c.text;
    EXPECT_EQ(*ref, (PackageRef{c.id, c.version})) << c.text;
  }
}

TEST(PackageRef, RefusesWhatCannotNameAPackage) {
  // The first three break the form; the others would leave the URL path segment or the
  // output directory.
  for (std::string text : std::vector<std::string>{"no-at", "@1.0", "x@", "..@1", "x@..", ".@1",
                                                   "x@.", "a/b@1", "a@1/2", "a\\b@1", "a@1\\2",
                                                   "a\n@1", "a@1\x7f", "a@\x1b[2J", "a@\t"}) {
    auto ref = parse_package_ref(text);
    ASSERT_FALSE(ref) << text;
    EXPECT_EQ(ref.error().message(),
              "invalid package ref '" + text + "' — expected format: <id>@<version>");
  }
}

// The refs are built directly, without parse_package_ref, so the encoder is tested on its own.
// Characters that RFC 3986 allows in a segment stay as they are, '@', ':' and '+' among them.
// Others are escaped byte by byte: "é" is two UTF-8 bytes and becomes %C3%A9, and '%' itself
// becomes %25.
TEST(DownloadUrl, EncodesIdAndVersionAsPathSegments) {
  struct Case {
    PackageRef ref;
    std::string path;
  };
  for (const Case& c : {
           Case{{"ob.ai.module.moonlatch", "0.1.0"},
                "/packages/ob.ai.module.moonlatch/0.1.0/download"},
           Case{{"a", "1.0.0+build.5"}, "/packages/a/1.0.0+build.5/download"},
           Case{{"a", "b@c"}, "/packages/a/b@c/download"},
           Case{{"x:y~z_!$&'()*,;=", "1"}, "/packages/x:y~z_!$&'()*,;=/1/download"},
           Case{{"a b", "1?q#f"}, "/packages/a%20b/1%3Fq%23f/download"},
           Case{{"50%", "\"<>`{}|^"}, "/packages/50%25/%22%3C%3E%60%7B%7D%7C%5E/download"},
           Case{{"é", "1"}, "/packages/%C3%A9/1/download"},
       }) {
    EXPECT_EQ(download_url("https://h", c.ref), "https://h" + c.path) << c.ref.id;
  }
}

// Only the id's dots change; those of the version stay, as does an '@' in it.
TEST(PullFileName, DotsOfTheIdBecomeDashes) {
  EXPECT_EQ(pull_file_name({"ob.ai.module.x", "1.0.0"}), "ob-ai-module-x-1.0.0.zvpkg");
  EXPECT_EQ(pull_file_name({"a", "1.0.0+b.1@x"}), "a-1.0.0+b.1@x.zvpkg");
}

// The "///" case strips down to an empty string, so the trimming has to stop when no characters
// are left.
TEST(RidevazClient, DropsEveryTrailingSlashAndNothingElse) {
  for (auto [url, base] :
       {std::pair{"https://h", "https://h"}, std::pair{"https://h/", "https://h"},
        std::pair{"http://h:1/api///", "http://h:1/api"}, std::pair{"https://h//x", "https://h//x"},
        std::pair{"///", ""}}) {
    EXPECT_EQ(RidevazClient({url, "t"}).base_url(), base) << url;
  }
}

// Whole strings are compared, so key order and the lack of spaces count too.
TEST(PushMetadata, LeavesOutEmptyCapabilitiesAndAbsentRevision) {
  PushMetadata m{"ob.ai.agent.a", "1.0", "agent", {}, std::nullopt};
  EXPECT_EQ(m.to_json(), R"({"package_id":"ob.ai.agent.a","version":"1.0","kind":"agent"})");
  m.capability_scope = {"urn:a", "urn:b"};
  m.source_revision = "ab12cd";
  EXPECT_EQ(m.to_json(), R"({"package_id":"ob.ai.agent.a","version":"1.0","kind":"agent",)"
                         R"("capability_scope":["urn:a","urn:b"],"source_revision":"ab12cd"})");
  // Emptying the list drops its key again, while the revision set earlier stays.
  m.capability_scope.clear();
  // A real newline and real quotes here; the raw string below expects them as backslash escapes.
  m.kind = "tool\n\"x\"";
  EXPECT_EQ(m.to_json(), R"({"package_id":"ob.ai.agent.a","version":"1.0","kind":"tool\n\"x\"",)"
                         R"("source_revision":"ab12cd"})");
}

TEST(LoopbackHost, OnlyLocalhostAnd127And6Loopback) {
  for (const char* host : {"localhost", "127.0.0.1", "127.255.0.9", "[::1]"}) {
    EXPECT_TRUE(http::is_loopback_host(host)) << host;
  }
  // Near misses: the whole host must match, with four numbers up to 255, so neither a "localhost"
  // prefix nor the short form "127.0.0" passes.
  for (const char* host :
       {"", "128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256", "localhost.example", "127.0.0.1x",
        "[::2]", "api.ridevaz.ai-zorvane-os.org"}) {
    EXPECT_FALSE(http::is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace zvpkg::cmd::ridevaz_run
