// pull and push against the loopback stand-in of the service.
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "flow_console.hpp"
#include "loopback_server.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/testing/tree.hpp"
#include "zvpkg-cli/cmd/ridevaz_run.hpp"

namespace zvpkg::cmd::ridevaz_run {
namespace {

using zvpkg_test::from_hex;
using zvpkg_test::header;
using zvpkg_test::LoopbackServer;
using zvpkg_test::Response;

using namespace std::string_literals;

// The s suffix makes a std::string of all 21 bytes. A plain literal would stop at the zero byte
// and lose the last two. The zero and the 0xff show that the body is handled as bytes and not as
// text.
const std::string kArchive = "PK\x03\x04 archive bytes \x00\xff"s;
const std::string kFile = "ob-ai-module-x-1.0.0.zvpkg";

// Counts the direct entries of a directory, where a subdirectory is one entry. The tests use it to
// notice a leftover temporary file without knowing its name. The {} is the end iterator.
std::ptrdiff_t entries(const std::filesystem::path& dir) {
  return std::distance(std::filesystem::directory_iterator(dir), {});
}

// Calls pull_with_client and push_with_client inside the test process, against a server of its
// own. out, console and runtime are references into io, so io must be declared before them.
class Exchange : public ::testing::Test {
 protected:
  LoopbackServer server;
  support::testing::Tree tree{"zvpkg-exchange"};
  zvpkg_test::FlowConsole io;
  std::ostringstream& out = io.out;
  Console& console = io.console;
  runtime::Runtime& runtime = *io.runtime;

  // The error text of a pull of ob.ai.module.x@1.0.0 into the tree, or "" on success.
  std::string pull(const std::string& token = "tok", std::string base = {},
                   const PackageRef& ref = {"ob.ai.module.x", "1.0.0"}) {
    // Each call makes a new client, so nothing a client remembers passes from one pull to the
    // next. An empty base stands for the test's own server.
    RidevazClient client({base.empty() ? server.url() : base, token});
    auto done = pull_with_client(client, ref, tree.root, console, runtime);
    // Returning the message, with "" for success, lets a test compare against "" and print the
    // real error when it fails.
    return done ? "" : done.error().message();
  }
  std::string saved() const {
    auto bytes = support::files::read_file(tree.root / kFile);
    return bytes ? *bytes : "<none>";
  }
};

TEST_F(Exchange, PullSavesTheBodyAfterTheDigestCheck) {
  const std::string digest = support::digest::sha256_digest(kArchive);
  // Both replies carry the right digest. The first varies the case of the header name, the second
  // puts blanks and a tab around the value.
  server.respond({{.headers = {{"X-Package-Digest", digest}}, .body = kArchive},
                  {.headers = {{"x-package-digest", "  " + digest + "\t"}}, .body = kArchive}});
  ASSERT_EQ(pull(), "");
  EXPECT_EQ(saved(), kArchive);
  EXPECT_EQ(out.str(), "✓ Downloaded " + (tree.root / kFile).string() + " (digest verified)\n");
  ASSERT_EQ(pull(), "") << "blanks around the header value are not part of it";

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/packages/ob.ai.module.x/1.0.0/download");
  EXPECT_EQ(header(requests[0], "authorization"), "Bearer tok");
  // Two pulls of the same package leave one entry, so the second replaced the first file.
  EXPECT_EQ(entries(tree.root), 1) << "no temporary file is left beside the archive";
}

TEST_F(Exchange, PullDigestHeaderForms) {
  const std::string digest = support::digest::sha256_digest(kArchive);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The loop also turned the prefix into "SHA256:". Restoring its 7 characters leaves the case of
  // the hex digits as the one difference from the real digest.
  upper.replace(0, 7, "sha256:");
  const std::string other = support::digest::sha256_digest("other");
  struct Case {
    const char* name;
    std::optional<std::string> value;  // none: no header
    std::string error;                 // "": saved
    std::string note;
  };
  // A value that differs from the computed digest stops the pull, while one with a byte outside
  // visible ASCII counts as no header at all and the file is saved unchecked. In the control byte
  // case \x01 takes the place of the first hex digit: substr(8) skips the 7 characters of the
  // prefix and that digit.
  const Case cases[] = {
      {"absent", std::nullopt, "", "no digest header"},
      {"upper-case hex never matches", upper,
       "digest mismatch — expected " + upper + ", got " + digest + " (file not saved)", ""},
      {"another digest", other,
       "digest mismatch — expected " + other + ", got " + digest + " (file not saved)", ""},
      {"a control byte: not visible ASCII, so absent", "sha256:\x01" + digest.substr(8), "",
       "no digest header"},
      {"a byte above ASCII: absent", digest + "\xe9", "", "no digest header"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(tree.root / kFile);
    // Plants an older archive before each case, so that a refused pull can be told from one that
    // deleted or half wrote the target.
    tree.file(kFile, "older archive");
    // The stream keeps the text of earlier cases, so it is emptied before each pull.
    out.str("");
    Response response{.body = kArchive};
    if (c.value) response.headers = {{"x-package-digest", *c.value}};
    server.respond({response});
    EXPECT_EQ(pull(), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(saved(), kArchive) << c.name;
      EXPECT_EQ(out.str(), "✓ Downloaded " + (tree.root / kFile).string() + " (" + c.note + ")\n");
    } else {
      EXPECT_EQ(saved(), "older archive") << c.name << ": a failed pull replaces nothing";
      EXPECT_EQ(out.str(), "") << c.name;
    }
  }
}

TEST_F(Exchange, PullStatusesAndBrokenBodies) {
  struct Case {
    Response response;
    std::string error;
  };
  // For a pull 200 is the one success; even a 201 with the archive as its body is an error. Each
  // control character or invalid byte of a reply turns into one U+FFFD: in "boom\n\tdetail" the
  // newline and the tab give two. A cut body leaves the text after the status empty, and a 404
  // needs no body for its message.
  const Case cases[] = {
      {{.status = 404, .body = "nope"}, "package not found: ob.ai.module.x@1.0.0"},
      {{.status = 401}, "authentication failed — check your RIDEVAZ_API_TOKEN"},
      {{.status = 500, .body = "boom\n\tdetail"}, "unexpected error (500): boom\uFFFD\uFFFDdetail"},
      {{.status = 503, .body = "\x1b]0;title\x07\x1b[2Jcleared\r\xff"},
       "unexpected error (503): \uFFFD]0;title\uFFFD\uFFFD[2Jcleared\uFFFD\uFFFD"},
      {{.status = 201, .body = kArchive},
       "unexpected error (201): PK\uFFFD\uFFFD archive bytes \uFFFD\uFFFD"},
      {{.status = 302, .body = "no location"}, "unexpected error (302): no location"},
      {{.status = 500, .body = "partial", .cut = true}, "unexpected error (500): "},
      {{.status = 404, .body = "partial", .cut = true}, "package not found: ob.ai.module.x@1.0.0"},
  };
  for (const Case& c : cases) {
    server.respond({c.response});
    EXPECT_EQ(pull(), c.error) << c.response.status;
  }
  // Here the status is a good one and the body breaks off, so the pull has already begun to
  // receive the archive when it fails.
  server.respond({{.body = kArchive, .cut = true}});
  const std::string cut = pull();
  EXPECT_TRUE(cut.starts_with("failed to read response body: ")) << cut;
  EXPECT_EQ(saved(), "<none>");
  EXPECT_EQ(entries(tree.root), 0) << "no temporary file is left behind";
  EXPECT_EQ(out.str(), "");
}

// Both pulls go to a directory that does not exist. The first also has a wrong digest and reports
// that, so the digest is compared before a write error is reported. The second has no digest
// header and gets as far as the write.
TEST_F(Exchange, PullWriteFailureComesAfterTheDigestCheck) {
  const std::filesystem::path missing = tree.root / "missing";
  RidevazClient client({server.url(), "tok"});
  const PackageRef ref{"ob.ai.module.x", "1.0.0"};
  server.respond(
      {{.headers = {{"x-package-digest", support::digest::sha256_digest("x")}}, .body = kArchive},
       {.body = kArchive}});
  EXPECT_EQ(pull_with_client(client, ref, missing, console, runtime).error().message(),
            "digest mismatch — expected " + support::digest::sha256_digest("x") + ", got " +
                support::digest::sha256_digest(kArchive) + " (file not saved)");
  EXPECT_EQ(pull_with_client(client, ref, missing, console, runtime).error().message(),
            "failed to write " + (missing / kFile).string() + ": No such file or directory");
  // The target is a directory: nothing replaces it.
  tree.dir(kFile);
  server.respond({{.body = kArchive}});
  EXPECT_EQ(pull_with_client(client, ref, tree.root, console, runtime).error().message(),
            "failed to write " + (tree.root / kFile).string() + ": Is a directory");
  // The one entry is the directory planted at the target, so the failed write left no temporary
  // file beside it.
  EXPECT_EQ(entries(tree.root), 1);
}

// The saved file's name is predictable: a link planted there is replaced, and what it leads to
// stays as it was.
TEST_F(Exchange, PullReplacesALinkAtItsTargetInsteadOfWritingThroughIt) {
  // The links lead to "outside", a directory within the same tree, so the test can look at it
  // afterwards.
  tree.file("outside/precious", "keep");
  tree.link(kFile, tree.root / "outside/precious");
  // A relative link resolves from its own directory, so this one leads to outside/never, which
  // does not exist. Writing through it would create that file.
  tree.link("dangling/" + kFile, "../outside/never");
  server.respond({{.body = kArchive}, {.body = kArchive}});
  ASSERT_EQ(pull(), "");
  EXPECT_FALSE(std::filesystem::is_symlink(tree.root / kFile));
  EXPECT_EQ(saved(), kArchive);
  EXPECT_EQ(*support::files::read_file(tree.root / "outside/precious"), "keep");
  RidevazClient client({server.url(), "tok"});
  // The pull() helper saves into tree.root, so this call names the directory with the dangling
  // link itself.
  ASSERT_TRUE(pull_with_client(client, {"ob.ai.module.x", "1.0.0"}, tree.root / "dangling", console,
                               runtime));
  EXPECT_FALSE(std::filesystem::is_symlink(tree.root / "dangling" / kFile));
  EXPECT_FALSE(std::filesystem::exists(tree.root / "outside/never"));
}

// The text of an error reply keeps at most 64 KiB, whole characters, and says how much more
// there was; the rest is read and dropped.
TEST_F(Exchange, LongErrorRepliesAreCutInTheirMessage) {
  const std::size_t limit = std::size_t{64} << 10;
  const std::string r = "\uFFFD";
  struct Case {
    const char* name;
    std::string body;
    std::string text;  // after "unexpected error (500): "
  };
  // The limit of 65536 counts the bytes received, before any replacement. With 65535 letters, the
  // two bytes of é straddle it, so the whole character is dropped and 2 + 4 bytes of "tail" make 6
  // more. The control text is 19 bytes long, which leaves room for 65517 z and puts 19 over the
  // limit, although each U+FFFD in the message takes three bytes.
  const Case cases[] = {
      {"exactly the limit", std::string(limit, 'a'), std::string(limit, 'a')},
      {"one byte more", std::string(limit, 'a') + "b",
       std::string(limit, 'a') + " [\u2026 1 more bytes]"},
      {"a character across the limit", std::string(limit - 1, 'a') + "\u00e9tail",
       std::string(limit - 1, 'a') + " [\u2026 6 more bytes]"},
      {"control characters in the part kept", "\x1b[2J\nerror: forged\n" + std::string(limit, 'z'),
       r + "[2J" + r + "error: forged" + r + std::string(limit - 19, 'z') +
           " [\u2026 19 more bytes]"},
      {"three mebibytes", std::string(3u << 20, 'm'),
       std::string(limit, 'm') + fmt::format(" [\u2026 {} more bytes]", (3u << 20) - limit)},
  };
  for (const Case& c : cases) {
    server.respond({{.status = 500, .body = c.body}});
    EXPECT_EQ(pull(), "unexpected error (500): " + c.text) << c.name;
  }
}

TEST_F(Exchange, BaseUrlWithTrailingSlashesAndEncodedSegments) {
  server.respond(
      {{.body = "a"},
       {.status = 201, .body = R"({"package_id":"p","version":"1","oci_reference":"r"})"}});
  // The trailing slashes of the base go away before the path is added. Within a segment the space
  // becomes %20, while + and @ stand as they are.
  EXPECT_EQ(pull("tok", server.url() + "///", {"a b", "1+x@y"}), "");
  tree.file("pkg.zvpkg", kArchive);
  RidevazClient client({server.url() + "/", "tok"});
  // id, version and kind are all given here, so the push works although the file is not a real
  // ZIP.
  ASSERT_TRUE(push_with_client(
      client, {.file = tree.root / "pkg.zvpkg", .package_id = "p", .version = "1", .kind = "k"},
      console, runtime));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["target"], "/packages/a%20b/1+x@y/download");
  EXPECT_EQ(requests[1]["target"], "/api/v1/publish/build-result");
}

// Follows one pull through three redirects. The relative one stays on the same host and port and
// keeps the token. The one to localhost differs in the host name alone and loses it. The last
// leads back to the first host, and the token stays away.
TEST_F(Exchange, RedirectsKeepTheTokenOnlyOnTheSameOrigin) {
  const std::string port = std::to_string(server.port());
  server.respond({{.status = 302, .headers = {{"Location", "/moved"}}},
                  {.status = 301, .headers = {{"Location", "http://localhost:" + port + "/x"}}},
                  {.status = 307, .headers = {{"Location", "http://127.0.0.1:" + port + "/back"}}},
                  {.body = kArchive}});
  ASSERT_EQ(pull(), "");
  EXPECT_EQ(saved(), kArchive);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1]["target"], "/moved");
  EXPECT_EQ(header(requests[0], "authorization"), "Bearer tok");
  EXPECT_EQ(header(requests[1], "authorization"), "Bearer tok") << "same host and port";
  // The host header shows that the request really was addressed by the other name, although the
  // same server answered it.
  EXPECT_EQ(header(requests[2], "host"), "localhost:" + port);
  EXPECT_EQ(header(requests[2], "authorization"), "<absent>") << "another host";
  EXPECT_EQ(header(requests[3], "authorization"), "<absent>") << "once dropped, never sent again";
}

TEST_F(Exchange, RefusedRedirects) {
  struct Case {
    std::string location;
    std::string error;
  };
  // Plain http is refused for a host that is not loopback, while the redirects to loopback in the
  // test above were followed. The ftp case shows that the exception for loopback covers http and
  // not other schemes.
  const Case cases[] = {
      {"http://192.0.2.1/x",
       "request failed: refused redirect to http://192.0.2.1/x: redirects are followed to https "
       "only"},
      {"ftp://127.0.0.1/x",
       "request failed: refused redirect to ftp://127.0.0.1/x: redirects are followed to https "
       "only"},
  };
  for (const Case& c : cases) {
    server.respond({{.status = 302, .headers = {{"Location", c.location}}}});
    EXPECT_EQ(pull(), c.error);
  }
  // Ten redirects are followed: the first request and ten more take all 11 replies, and the
  // eleventh redirect ends the pull.
  std::vector<Response> loop(11, {.status = 308, .headers = {{"Location", "/again"}}});
  server.respond(loop);
  EXPECT_EQ(pull(), "request failed: too many redirects");
  // Each refused redirect cost the one request that was answered with it, and the loop cost 11.
  // Following a refused one to this server would raise the count.
  EXPECT_EQ(server.requests().size(), 2u + 11u);
}

TEST_F(Exchange, RefusedTokensSendNothing) {
  // A line break inside the token would end the authorization header and start another one. The
  // check covers tab and DEL too, and it rejects the token instead of cleaning it.
  for (std::string token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"),
                            std::string("t\x01k"), std::string("t\tk"), std::string("tok\x7f")}) {
    EXPECT_EQ(pull(token), "request failed: the token contains a control character");
  }
  EXPECT_EQ(pull("tok", "http://192.0.2.1"),
            "request failed: refusing to send the token over plain http to 192.0.2.1");
  EXPECT_EQ(server.requests().size(), 0u);
  // Loopback hosts get the token over http: these fail only because nothing listens.
  for (std::string base : {"http://127.0.0.1:1", "http://[::1]:1", "http://localhost:1"}) {
    const std::string unreachable = pull("tok", base);
    EXPECT_TRUE(unreachable.starts_with("request failed: Failed to connect to ")) << unreachable;
  }
  // The pull() helper takes an empty base for the test's server, so "/" is passed in its place.
  // That is also no usable url, as it has neither scheme nor host.
  for (std::string base : {"", "not a url", "ftp://127.0.0.1"}) {
    const std::string error = pull("tok", base.empty() ? "/" : base);
    EXPECT_TRUE(error.starts_with("request failed: ")) << base << ": " << error;
  }
}

// Not a test of the fixture, whose server speaks plain http. The certificate is refused during the
// handshake, before the request is written, so the server records nothing and the token is not
// sent.
TEST(ExchangeTls, AnUntrustedCertificateFailsTheRequest) {
  LoopbackServer server(LoopbackServer::Transport::Https);
  server.respond({{.body = "never"}});
  support::testing::Tree tree;
  zvpkg_test::FlowConsole io;
  RidevazClient client({server.url(), "tok"});
  auto done = pull_with_client(client, {"a.b.c", "1"}, tree.root, io.console, *io.runtime);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with("request failed: SSL certificate problem: "))
      << done.error().message();
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(entries(tree.root), 0);
}

// A handler that throws: the exception ends the exchange as its error and never unwinds
// through libcurl.
TEST(HttpClient, AnExceptionOfAHandlerEndsTheExchange) {
  // Throws from one of two places: in_head chooses on_head, and otherwise the exception comes with
  // the first piece of the body.
  struct Throwing : http::ResponseHandler {
    bool in_head;
    explicit Throwing(bool head) : in_head(head) {}
    void on_head(const http::ResponseHead&) override {
      if (in_head) throw std::runtime_error("head refused");
    }
    bool on_body(std::string_view) override { throw std::bad_alloc(); }
  };
  LoopbackServer server;
  server.respond({{.body = "some body"}, {.body = "some body"}, {.body = "after"}});
  // One client serves all three requests, so the last one shows whether an aborted exchange leaves
  // it usable.
  http::Client client;
  Throwing head(true);
  auto refused = client.send({.url = server.url() + "/a"}, head);
  ASSERT_FALSE(refused);
  // An exception from on_head counts as a failure of the request and keeps its own text.
  EXPECT_EQ(refused.error().kind, http::HttpError::Kind::Request);
  EXPECT_EQ(refused.error().detail, "head refused");
  Throwing body(false);
  auto failed = client.send({.url = server.url() + "/b"}, body);
  ASSERT_FALSE(failed);
  // Once the body is being delivered the kind is Body. A bad_alloc gets the fixed text "out of
  // memory" in place of its what().
  EXPECT_EQ(failed.error().kind, http::HttpError::Kind::Body);
  EXPECT_EQ(failed.error().detail, "out of memory");
  // The client goes on working.
  struct Kept : http::ResponseHandler {
    std::string body;
    void on_head(const http::ResponseHead&) override {}
    bool on_body(std::string_view bytes) override {
      body.append(bytes);
      // Returning true asks for the rest of the body.
      return true;
    }
  } kept;
  auto sent = client.send({.url = server.url() + "/c"}, kept);
  ASSERT_TRUE(sent) << sent.error().detail;
  EXPECT_EQ(kept.body, "after");
}

class Push : public Exchange {
 protected:
  // The base class has already built the tree when this runs. The archive lies in a subdirectory,
  // so a test can see that the name sent to the server has no directory in it.
  Push() { tree.file("dist/moonlatch.zvpkg", kArchive); }
  std::string push(ridevaz::PushArgs args) {
    // Overrides whatever file the caller set, so tests fill in just the metadata fields.
    args.file = tree.root / "dist/moonlatch.zvpkg";
    RidevazClient client({server.url(), "tok"});
    auto done = push_with_client(client, args, console, runtime);
    return done ? "" : done.error().message();
  }
  // The extra key "x" is unknown to the client and must not make the reply invalid.
  const std::string reply =
      R"({"package_id":"ob.ai.module.moonlatch","version":"0.1.0","oci_reference":"oci://r/m:0.1.0","x":1})";
};

TEST_F(Push, SendsTheArchiveAndTheMetadataAsTwoParts) {
  server.respond({{.status = 201, .body = reply}});
  ASSERT_EQ(push({.package_id = "ob.ai.module.moonlatch",
                  .version = "0.1.0",
                  .kind = "semantic-module",
                  .capabilities = {"urn:a", "urn:b"},
                  .source_revision = "abc1234"}),
            "");
  EXPECT_EQ(out.str(), "✓ Published ob.ai.module.moonlatch@0.1.0\n  OCI: oci://r/m:0.1.0\n");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["target"], "/api/v1/publish/build-result");
  EXPECT_EQ(header(r, "authorization"), "Bearer tok");
  // libcurl can add "Expect: 100-continue" to a POST and then wait for the server's go-ahead; this
  // checks that the header is not sent.
  EXPECT_EQ(header(r, "expect"), "<absent>");
  EXPECT_TRUE(header(r, "content-type").starts_with("multipart/form-data; boundary="));
  const auto& parts = r["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["name"], "artifact");
  EXPECT_EQ(parts[0]["filename"], "moonlatch.zvpkg");
  EXPECT_EQ(header(parts[0], "content-type"), "application/octet-stream");
  EXPECT_EQ(from_hex(parts[0]["data_hex"]), kArchive);
  EXPECT_EQ(parts[1]["name"], "metadata");
  // Without a filename or a content type the metadata is a plain form field and not a second file.
  EXPECT_TRUE(parts[1]["filename"].is_null());
  EXPECT_EQ(header(parts[1], "content-type"), "<absent>");
  // The text is compared as a whole, so the order of the keys and the absence of blanks matter as
  // well.
  EXPECT_EQ(from_hex(parts[1]["data_hex"]),
            R"({"package_id":"ob.ai.module.moonlatch","version":"0.1.0","kind":"semantic-module",)"
            R"("capability_scope":["urn:a","urn:b"],"source_revision":"abc1234"})");
}

TEST_F(Push, MetadataFromTheArchiveWithOmittedKeys) {
  // Overwrites the constructor's placeholder with a real ZIP, because push({}) has no field to go
  // by except those in package.json.
  zvpkg_test::make_zip(tree.root / "dist/moonlatch.zvpkg",
                       {{.name = "package.json",
                         .data = R"({"package_id":"a.b.c","version":"2","kind":"agent",)"
                                 R"("capability_scope":[]})",
                         .method = "deflate"}});
  server.respond({{.status = 200, .body = reply}});
  ASSERT_EQ(push({}), "");
  auto parts = server.requests().at(0)["parts"];
  // An empty capability_scope and a missing source_revision are both left out, and not sent as []
  // or null.
  EXPECT_EQ(from_hex(parts[1]["data_hex"]),
            R"({"package_id":"a.b.c","version":"2","kind":"agent"})");
}

TEST_F(Push, Statuses) {
  struct Case {
    Response response;
    std::string error;
  };
  // 200, 201 and 202 are successes, but 204 is not. Unlike in a pull, a 404 has no message of its
  // own, and the one for 502 leaves out the body. In the JSON errors, "not json" begins like null
  // and goes wrong at its second letter, hence column 2; the object without oci_reference is 32
  // characters long, and its closing brace is where the missing field is noticed.
  const Case cases[] = {
      {{.status = 200, .body = reply}, ""},
      {{.status = 202, .body = reply}, ""},
      {{.status = 502, .body = "bad gateway"}, "ridevaz could not push to OCI registry (502)"},
      {{.status = 401}, "authentication failed — check your RIDEVAZ_API_TOKEN"},
      {{.status = 404, .body = "no such route"}, "unexpected error (404): no such route"},
      {{.status = 500, .body = "a\x1b[1mb"}, "unexpected error (500): a\uFFFD[1mb"},
      {{.status = 204}, "unexpected error (204): "},
      {{.status = 200, .body = "not json"},
       "invalid response body: expected ident at line 1 column 2"},
      {{.status = 201, .body = R"({"package_id":"p","version":"1"})"},
       "invalid response body: missing field `oci_reference` at line 1 column 32"},
  };
  for (const Case& c : cases) {
    server.respond({c.response});
    EXPECT_EQ(push({.package_id = "p", .version = "1", .kind = "k"}), c.error) << c.response.status;
  }
  // Where the parser gives up depends on how much of the body arrived, so just the start of the
  // message is compared.
  server.respond({{.status = 200, .body = reply, .cut = true}});
  EXPECT_TRUE(push({.package_id = "p", .version = "1", .kind = "k"})
                  .starts_with("invalid response body: "));
}

// A success reply is read whole up to 1 MiB; a longer one stops the transfer. An error reply
// is cut as a pull's is.
TEST_F(Push, RepliesAreBounded) {
  const std::size_t mib = std::size_t{1} << 20;
  // JSON allows blanks after the value, so the padding brings the reply to exactly 1 MiB and it
  // still parses.
  const std::string padded = reply + std::string(mib - reply.size(), ' ');
  struct Case {
    const char* name;
    Response response;
    std::string error;
  };
  // The limit itself is allowed and one blank more is not, even though the JSON would still be
  // valid. The 5 MiB of brackets give the size error and not a parse error. The long error reply
  // keeps 65536 of its 1048576 bytes and reports 983040 more.
  const Case cases[] = {
      {"a reply of exactly 1 MiB", {.status = 201, .body = padded}, ""},
      {"one byte more",
       {.status = 201, .body = padded + " "},
       "invalid response body: reply larger than 1 MiB"},
      {"far more",
       {.status = 200, .body = std::string(5 * mib, '[')},
       "invalid response body: reply larger than 1 MiB"},
      {"a long error reply",
       {.status = 500, .body = std::string(mib, 'e')},
       "unexpected error (500): " + std::string(std::size_t{64} << 10, 'e') +
           fmt::format(" [\u2026 {} more bytes]", mib - (std::size_t{64} << 10))},
  };
  for (const Case& c : cases) {
    server.respond({c.response});
    EXPECT_EQ(push({.package_id = "p", .version = "1", .kind = "k"}), c.error) << c.name;
  }
}

TEST_F(Push, ServerTextInTheResultIsMadeSafe) {
  server.respond({{.status = 201,
                   .body = R"({"package_id":"p\u001b[2J","version":"1","oci_reference":"o\r"})"}});
  ASSERT_EQ(push({.package_id = "p", .version = "1", .kind = "k"}), "");
  EXPECT_EQ(out.str(), "✓ Published p\uFFFD[2J@1\n  OCI: o\uFFFD\n");
}

TEST_F(Push, RedirectsOfAPost) {
  server.respond({{.status = 307, .headers = {{"Location", "/again"}}},
                  {.status = 303, .headers = {{"Location", "/see-other"}}},
                  {.status = 201, .body = reply}});
  // The final 201 answers a GET, and its body is still read as the result of the push.
  ASSERT_EQ(push({.package_id = "p", .version = "1", .kind = "k"}), "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["method"], "POST") << "307 sends the form again";
  EXPECT_EQ(from_hex(requests[1]["parts"][0]["data_hex"]), kArchive);
  EXPECT_EQ(requests[2]["method"], "GET") << "303 turns to GET";
  EXPECT_EQ(requests[2]["body_hex"], "");
}

TEST_F(Push, MissingFileComesBeforeAnything) {
  RidevazClient client({server.url(), "tok"});
  // The second path exists but is a directory, and it gets the same message as a missing file.
  for (const auto& path : {tree.root / "absent.zvpkg", tree.root / "dist"}) {
    // The id, version and kind are missing as well, so the error shows that the file is looked at
    // before they are.
    auto done = push_with_client(client, {.file = path}, console, runtime);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "file not found: " + path.string());
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace zvpkg::cmd::ridevaz_run
