// zvpkg push and pull run as a user runs them, against the loopback stand-in of the service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/testing/run_program.hpp"
#include "support/testing/tree.hpp"

namespace {

using support::testing::Ran;
using support::testing::RunOptions;
using zvpkg_test::header;
using zvpkg_test::LoopbackServer;

// Not a ZIP at all: a pull saves the body as it comes and does not look inside, so these tests
// need no real archive.
const std::string kArchive = "archive bytes";
const std::string kNoToken =
    "error: RIDEVAZ_API_TOKEN not set and ~/.config/zvpkg/config.toml has no [factory] token\n";

// Runs the built program in a process of its own. Each test gets a fresh server, home directory
// and working directory, so neither a config file nor a saved archive carries over from one test
// to the next.
class RidevazE2e : public ::testing::Test {
 protected:
  LoopbackServer server;
  support::testing::Tree home{"zvpkg-home"};
  support::testing::Tree work{"zvpkg-work"};
  // Tests change the token through env[2], so RIDEVAZ_API_TOKEN must stay the third entry. The
  // list reads home.root while it is being built, and members are built in declaration order, so
  // home has to be declared before it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"ZORVANE_PREVIEW", "1"}, {"HOME", home.root.string()}, {"RIDEVAZ_API_TOKEN", std::nullopt}};

  void config(const std::string& text) const { home.file(".config/zvpkg/config.toml", text); }
  void config_for_server(const std::string& slashes = "") const {
    config("[factory]\nurl = \"" + server.url() + slashes + "\"\ntoken = \"file-token\"\n");
  }
  // Relative arguments such as "m.zvpkg" are found in work.root, and a pull without --output saves
  // there. env is read at each call, so a test may change it between two runs.
  Ran zvpkg(const std::vector<std::string>& args) const {
    return support::testing::run_program(ZV_BIN_DIR "/zvpkg", args,
                                         RunOptions{.cwd = work.root, .env = env});
  }
};

TEST_F(RidevazE2e, PullIntoTheWorkingDirectory) {
  config_for_server("/");
  server.respond({{.headers = {{"x-package-digest", support::digest::sha256_digest(kArchive)}},
                   .body = kArchive}});
  Ran ran = zvpkg({"pull", "ob.ai.module.x@1.0.0"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "✓ Downloaded ob-ai-module-x-1.0.0.zvpkg (digest verified)\n");
  EXPECT_EQ(ran.err, "") << "no spinner without a terminal";
  EXPECT_EQ(*support::files::read_file(work.root / "ob-ai-module-x-1.0.0.zvpkg"), kArchive);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The config url ends in a slash, yet the path starts with a single one.
  EXPECT_EQ(requests[0]["target"], "/packages/ob.ai.module.x/1.0.0/download");
  EXPECT_EQ(header(requests[0], "authorization"), "Bearer file-token");
}

TEST_F(RidevazE2e, PushAZipWithItsManifest) {
  config_for_server();
  // The command line names no id, version or kind, so the push has to take them from this
  // package.json. It is deflated, so reading it means decompressing it.
  zvpkg_test::make_zip(work.root / "m.zvpkg",
                       {{.name = "package.json",
                         .data = R"({"package_id":"ob.ai.module.m","version":"0.2.0",)"
                                 R"("kind":"semantic-module","capability_scope":["urn:c"]})",
                         .method = "deflate"}});
  server.respond(
      {{.status = 202,
        .body = R"({"package_id":"ob.ai.module.m","version":"0.2.0","oci_reference":"oci://x"})"}});
  Ran ran = zvpkg({"push", "m.zvpkg", "--source-revision", "1a2b3c4"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "✓ Published ob.ai.module.m@0.2.0\n  OCI: oci://x\n");
  EXPECT_EQ(ran.err, "");
  // requests() returns a temporary vector, so the parts are held by value here and not by
  // reference. at(0) throws when nothing arrived, which fails the test where [0] would be
  // undefined.
  auto parts = server.requests().at(0)["parts"];
  EXPECT_EQ(parts[0]["filename"], "m.zvpkg");
  // The manifest's fields arrive in the metadata part, with the revision from the command line
  // added as the last key.
  EXPECT_EQ(zvpkg_test::from_hex(parts[1]["data_hex"]),
            R"({"package_id":"ob.ai.module.m","version":"0.2.0","kind":"semantic-module",)"
            R"("capability_scope":["urn:c"],"source_revision":"1a2b3c4"})");
}

TEST_F(RidevazE2e, FailuresPrintOneErrorLineAndExitOne) {
  config_for_server();
  // Two answers for five cases: they go to the first two, in order, so the 404 belongs to the
  // first pull and the 401 to the second. The other three must fail before they send a request.
  server.respond({{.status = 404}, {.status = 401}});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"pull", "ob.ai.module.x@1.0.0"}, "error: package not found: ob.ai.module.x@1.0.0\n"},
      {{"pull", "ob.ai.module.x@1.0.0", "--output", "out"},
       "error: authentication failed — check your RIDEVAZ_API_TOKEN\n"},
      {{"pull", "x@../../etc"},
       "error: invalid package ref 'x@../../etc' — expected format: <id>@<version>\n"},
      {{"pull", "no-version@"},
       "error: invalid package ref 'no-version@' — expected format: <id>@<version>\n"},
      {{"push", "absent.zvpkg"}, "error: file not found: absent.zvpkg\n"},
  };
  for (const Case& c : cases) {
    Ran ran = zvpkg(c.args);
    EXPECT_EQ(ran.status, 1) << c.args[1];
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
  // The count covers the whole table: one request for the 404 and one for the 401.
  EXPECT_EQ(server.requests().size(), 2u) << "refused references send nothing";
}

TEST_F(RidevazE2e, TheTokenComesFromTheEnvironmentThenTheFile) {
  // An empty variable falls through to the file.
  config_for_server();
  // Set but empty, unlike the fixture's std::nullopt, which stands for a variable that is not set.
  env[2].second = "";
  server.respond({{.body = kArchive}});
  Ran ran = zvpkg({"pull", "a.b.c@1"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "✓ Downloaded a-b-c-1.zvpkg (no digest header)\n");
  EXPECT_EQ(header(server.requests().at(0), "authorization"), "Bearer file-token");

  // No token anywhere, an empty one, a missing table: reported before the reference is looked
  // at, and before the archive is.
  for (const char* text : {"", "[factory]\ntoken = \"\"\n", "[other]\ntoken = \"t\"\n"}) {
    config(text);
    // Each command has a second fault, a malformed reference or an absent archive, that would give
    // an error of its own. Getting kNoToken instead shows that the token is looked up first.
    for (const auto& args : {std::vector<std::string>{"pull", "not-a-ref"},
                             std::vector<std::string>{"push", "absent.zvpkg"}}) {
      Ran failed = zvpkg(args);
      EXPECT_EQ(failed.status, 1);
      EXPECT_EQ(failed.err, kNoToken) << text;
    }
  }
  // The table header is not closed, so the file is not valid TOML. The test compares only the
  // start of the message, as the rest depends on the parser's wording.
  config("[factory\n");
  Ran bad = zvpkg({"pull", "a.b.c@1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("error: invalid config file: ")) << bad.err;
}

// The variable selects the built-in https endpoint whatever the file says. The stand-in acts as
// the https proxy of the environment: it records the tunnel request and refuses it, so nothing
// leaves this machine.
TEST_F(RidevazE2e, TheEnvironmentTokenGoesToTheBuiltInEndpointThroughTheProxy) {
  // The file names the loopback server and another token. If its url were used, the server would
  // record a GET for the package and not a CONNECT.
  config_for_server();
  env[2].second = "env-secret";
  env.push_back({"https_proxy", server.url()});
  // Refusing the CONNECT ends the attempt before any TLS starts, so the one request on record is
  // the tunnel request.
  server.respond({{.status = 403}});
  Ran ran = zvpkg({"pull", "a.b.c@1"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with("error: request failed: ")) << ran.err;
  EXPECT_EQ(ran.err.find("env-secret"), std::string::npos);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "CONNECT");
  EXPECT_EQ(requests[0]["target"], "api.ridevaz.ai-zorvane-os.org:443");
  EXPECT_EQ(header(requests[0], "authorization"), "<absent>") << "the token is for the service";
  // Searches the whole record as text, so the token would be found in any header or field and not
  // just in authorization.
  EXPECT_EQ(support::json::write_compact(requests[0]).find("env-secret"), std::string::npos);
}

// Plain http goes to loopback only, and never through a proxy of the environment: the proxy
// would see the token in the clear. The stand-in proxy records what reaches it.
TEST_F(RidevazE2e, APlainHttpRequestNeverGoesThroughAProxy) {
  config_for_server();
  LoopbackServer proxy;
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    auto with_proxy = env;
    with_proxy.push_back({variable, proxy.url()});
    // Clears the other proxy variables, so that settings of the machine running the test cannot
    // decide the result. The variable under test is skipped, because a second entry for it would
    // contradict the one just added.
    for (const char* name : {"no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY", "https_proxy",
                             "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      if (std::string_view(name) != variable) with_proxy.push_back({name, std::nullopt});
    }
    server.respond({{.body = kArchive}});
    // A pull that went through the proxy would also succeed, as there is no digest header to
    // contradict the body. The saved bytes and the proxy's request count tell the two routes
    // apart.
    proxy.respond({{.body = "from the proxy"}});
    Ran ran = support::testing::run_program(ZV_BIN_DIR "/zvpkg", {"pull", "a.b.c@1"},
                                            RunOptions{.cwd = work.root, .env = with_proxy});
    EXPECT_EQ(ran.status, 0) << variable << ": " << ran.err;
    EXPECT_EQ(*support::files::read_file(work.root / "a-b-c-1.zvpkg"), kArchive) << variable;
    EXPECT_EQ(proxy.requests().size(), 0u) << variable;
  }
  // One request for each of the three variables, since requests() keeps adding up over the loop.
  EXPECT_EQ(server.requests().size(), 3u);
}

// A spinner is drawn only on a terminal, so on_terminal.py runs the program here. The delay of 400
// ms holds back the response long enough for a second frame to be drawn.
TEST_F(RidevazE2e, OnATerminalTheSpinnerTurnsUntilTheResponseHead) {
  config_for_server();
  server.respond({{.body = kArchive, .delay_ms = 400}});
  Ran ran = support::testing::run_program(
      "python3", {ZV_TEST_DATA "/on_terminal.py", ZV_BIN_DIR "/zvpkg", "pull", "a.b.c@1"},
      RunOptions{.cwd = work.root, .env = env});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "✓ Downloaded a-b-c-1.zvpkg (no digest header)\n");
  // Each frame begins with a carriage return and the sequence that erases the line, so it
  // overwrites the one before. Two different frames in a row show that the spinner moves.
  EXPECT_TRUE(ran.err.starts_with("\r\x1b[2K⠋ Downloading a.b.c@1...\r\x1b[2K⠙ Downloading"))
      << ran.err;
  EXPECT_TRUE(ran.err.ends_with("Downloading a.b.c@1...\r\x1b[2K")) << "erased at the end";
}

}  // namespace
