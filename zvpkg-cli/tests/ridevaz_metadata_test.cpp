// The metadata of a push: from the options, else from the flat package.json of a ZIP archive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "support/testing/tree.hpp"
#include "zvpkg-cli/cmd/ridevaz_run.hpp"

namespace zvpkg::cmd::ridevaz_run {
namespace {

using zvpkg_test::make_zip;
using zvpkg_test::ZipMember;

// Has all five fields and one unknown key with nested values, which the reader must skip without
// an error.
const std::string kFlat = R"({"package_id": "ob.ai.module.moonlatch", "version": "0.1.0",
  "kind": "semantic-module", "capability_scope": ["urn:cap:a", "urn:cap:b"],
  "source_revision": "abc1234", "extra": {"ignored": [1, 2]}})";

// All tests work on one archive path, and writing a new archive replaces the last one. The path is
// built from tree, so tree must stay declared first.
class PushMetadataTest : public ::testing::Test {
 protected:
  support::testing::Tree tree{"zvpkg-zip"};
  std::filesystem::path archive = tree.root / "pkg.zvpkg";

  std::expected<PushMetadata, RidevazError> resolve(ridevaz::PushArgs args = {}) {
    args.file = archive;
    return resolve_push_metadata(args);
  }
  // Writes the members as a ZIP and gives the error text of resolving it. A success comes back as
  // "<resolved>", so a case that should fail shows up as a plain text mismatch.
  std::string error_of(const std::vector<ZipMember>& members, ridevaz::PushArgs args = {}) {
    make_zip(archive, members);
    auto resolved = resolve(std::move(args));
    return resolved ? "<resolved>" : resolved.error().message();
  }
};

TEST_F(PushMetadataTest, ReadsTheManifestWhateverTheMemberMethod) {
  const PushMetadata expected{
      "ob.ai.module.moonlatch", "0.1.0", "semantic-module", {"urn:cap:a", "urn:cap:b"}, "abc1234"};
  for (const char* method : {"stored", "deflate", "bzip2", "lzma"}) {
    // The manifest comes second, so it has to be found by its name and not by being the first
    // member.
    make_zip(archive, {{.name = "payload.bin", .data = "xyz", .method = method},
                       {.name = "package.json", .data = kFlat, .method = method}});
    auto resolved = resolve();
    ASSERT_TRUE(resolved) << method << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, expected) << method;
  }
}

TEST_F(PushMetadataTest, OptionsWinOverTheManifest) {
  make_zip(archive, {{.name = "package.json", .data = kFlat}});
  // Each field is chosen on its own: id and kind are not given and come from the manifest. The
  // capabilities from the options replace the manifest's list; the two are not joined.
  auto resolved =
      resolve({.version = "9.9.9", .capabilities = {"urn:cli"}, .source_revision = "fff0000"});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(
      *resolved,
      (PushMetadata{"ob.ai.module.moonlatch", "9.9.9", "semantic-module", {"urn:cli"}, "fff0000"}));
}

TEST_F(PushMetadataTest, AllThreeOptionsLeaveTheArchiveClosed) {
  // Not a ZIP at all, as an archive of the SDK is not.
  tree.file("pkg.zvpkg", "tar bytes");
  // With id, version and kind given, the file's content doesn't matter. Capabilities and revision
  // are not looked up either: they stay empty, though an archive might hold them.
  auto resolved = resolve({.package_id = "a.b.c", .version = "1", .kind = "tool"});
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, (PushMetadata{"a.b.c", "1", "tool", {}, std::nullopt}));
  // Leaving out the kind alone is enough to have the archive opened, and now its format is an
  // error.
  auto half = resolve({.package_id = "a.b.c", .version = "1"});
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(), "not a valid .zvpkg ZIP: Unrecognized archive format");
}

TEST_F(PushMetadataTest, RequiredFieldsInOrder) {
  const std::string id = R"("package_id": "a.b.c")";
  const std::string version = R"("version": "1")";
  struct Case {
    std::string manifest;
    ridevaz::PushArgs args;
    std::string error;
  };
  // Fields are checked in the order id, version, kind, and the first missing one is named: an
  // empty manifest lacks all three but reports the id. A null counts as missing. In the last case
  // the options supply id and kind, so only the version is left to complain about.
  const Case cases[] = {
      {"{}", {}, "--package-id required (no package_id in package.json)"},
      {"{" + version + "}", {}, "--package-id required (no package_id in package.json)"},
      {"{" + id + "}", {}, "--version required (no version in package.json)"},
      {"{" + id + "," + version + "}", {}, "--kind required (no kind in package.json)"},
      {R"({"package_id": null, "version": "1", "kind": "agent"})",
       {},
       "--package-id required (no package_id in package.json)"},
      {"{}",
       {.package_id = "x", .kind = "agent"},
       "--version required (no version in package.json)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of({{.name = "package.json", .data = c.manifest}}, c.args), c.error)
        << c.manifest;
  }
  // Nothing is checked about the kind's word, and missing lists are empty.
  make_zip(archive,
           {{.name = "package.json", .data = "{" + id + "," + version + R"(,"kind":"?"})"}});
  EXPECT_EQ(*resolve(), (PushMetadata{"a.b.c", "1", "?", {}, std::nullopt}));
}

TEST_F(PushMetadataTest, ArchiveAndManifestFailures) {
  struct Case {
    const char* name;
    std::vector<ZipMember> members;
    std::string error;
  };
  // This layout keeps id, version and kind under "package", an unknown key here, so it is skipped.
  // The error comes from capability_scope, which is an object where a list is expected; column 106
  // is its opening brace.
  const std::string nested =
      R"({"schema_version": "1", "package": {"id": "a.b.c", "version": "1", "kind": "agent"},)"
      R"( "capability_scope": {"capabilities": []}})";
  // Only a member named exactly package.json counts, not one in a folder. An encrypted member or
  // one with an unknown method is reported as not found too. UTF-8 and size are checked before the
  // JSON is parsed, hence the different prefix. In the duplicate case, column 20 is the closing
  // quote of the second key.
  const Case cases[] = {
      {"no package.json",
       {{.name = "refs/package.json", .data = kFlat}, {.name = "x", .data = ""}},
       "package.json not found in .zvpkg"},
      {"an empty archive", {}, "package.json not found in .zvpkg"},
      {"an encrypted member",
       {{.name = "package.json", .data = kFlat, .encrypted = true}},
       "package.json not found in .zvpkg"},
      {"an unknown method",
       {{.name = "package.json", .data = kFlat, .method_id = 17}},
       "package.json not found in .zvpkg"},
      {"the nested manifest of the package format",
       {{.name = "package.json", .data = nested}},
       "invalid package.json: invalid type: map, expected a sequence at line 1 column 106"},
      {"a key twice",
       {{.name = "package.json", .data = R"({"kind": "a", "kind": "b"})"}},
       "invalid package.json: duplicate field `kind` at line 1 column 20"},
      {"not UTF-8",
       {{.name = "package.json", .data = "{\"kind\": \"\xff\"}"}},
       "failed to read package.json: stream did not contain valid UTF-8"},
      {"over 16 MiB",
       {{.name = "package.json", .data = " ", .repeat = (16 << 20) + 1, .method = "deflate"}},
       "failed to read package.json: entry exceeds 16 MiB"},
  };
  // The size limit applies to the unpacked text: the last case unpacks to 16777217 bytes, one
  // over, though deflate keeps the archive itself small.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.members), c.error) << c.name;

  // Exactly 16 MiB is still read.
  make_zip(archive,
           {{.name = "package.json", .data = " ", .repeat = 16 << 20, .method = "deflate"}});
  // 16 << 20 is 16777216 blanks. The error is now the parser's, and its column equals the full
  // length, so the text was read to its last byte.
  EXPECT_EQ(resolve().error().message(),
            "invalid package.json: EOF while parsing a value at line 1 column 16777216");
}

TEST_F(PushMetadataTest, DamagedMemberDataIsAReadFailure) {
  for (const char* method : {"stored", "deflate", "bzip2"}) {
    // The archive still opens and the member is found; just its data is damaged. The error must
    // therefore name package.json and not call the whole file an invalid ZIP. The detail differs
    // by method, so only the prefix is compared.
    const std::string error =
        error_of({{.name = "package.json", .data = kFlat, .method = method, .corrupt = true}});
    EXPECT_TRUE(error.starts_with("failed to read package.json: ")) << method << ": " << error;
  }
}

TEST_F(PushMetadataTest, NotAZip) {
  // Two 512-byte blocks of zeros are also the end mark of a tar archive, so a reader that takes
  // other formats could see an empty archive here. It must be refused as not being a ZIP.
  tree.file("pkg.zvpkg", std::string(1024, '\0'));
  EXPECT_TRUE(resolve().error().message().starts_with("not a valid .zvpkg ZIP: "));
}

}  // namespace
}  // namespace zvpkg::cmd::ridevaz_run
