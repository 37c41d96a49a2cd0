/*
 * Pins the JSON form of the package manifest and of the two descriptor lists, native binaries and
 * skill assets. Manifests built in code are compared with golden files byte for byte and read
 * back. The reading tests then edit the minimal golden text with one replacement per row, so the
 * line and column numbers in their messages depend on that file's exact layout. The descriptor
 * tests spell their expected text out in place.
 */
#include "zvsdk-package/model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/files.hpp"

namespace {

using namespace zvsdk_package::model;

// An unreadable file is recorded as a failure and an empty text is returned, so the caller runs on
// and its own comparison fails too. ASSERT cannot be used here, since it returns without a value.
std::string golden(const std::string& name) {
  auto bytes = support::files::read_file(std::string(ZV_TEST_DATA) + "/model/" + name);
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or("");
}

// Builds a digest of the usual length, 63 zeros and then `last`. Giving each ref its own last
// character makes two swapped refs show up in the comparison.
RefDescriptor descriptor(std::string media_type, char last, std::uint64_t size, std::string file) {
  return {std::move(media_type), "sha256:" + std::string(63, '0') + last, size,
          "refs/" + std::move(file)};
}

// Fills both optional sections and all the optional refs, so that the golden file covers the place
// and order of each. The second realization list stays empty to show that an empty list is still
// written.
ZvPackageManifest full_manifest() {
  ZvPackageManifest m;
  m.schema_version = "1";
  m.package = {"ob.ai.agent.demo", "0.1.0", PackageKind::Agent};
  m.capability_scope.capabilities = {"ledger.read", "task/run"};
  m.realization_requirements = RealizationRequirements{{"chat"}, {}, {"llama", "vllm"}};
  GovernanceMetadata g;
  g.package_role = "overlay";
  g.identity_scope = "repo-local";
  g.tenant_id = "";
  g.repo_scope = "org/repo";
  g.overlay_of = {"ob.ai.agent.base"};
  m.governance = g;
  m.refs.payload = {"application/vnd.zorvane.payload+json",
                    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0,
                    "refs/payload.json"};
  // The largest 64-bit size must come out with all its digits; a number passed through a double
  // would be rounded.
  m.refs.ontology = descriptor("application/json", '1', UINT64_MAX, "ontology.json");
  m.refs.sbom = descriptor("application/spdx+json", '2', 2, "sbom.spdx.json");
  m.refs.provenance = descriptor("application/json", '3', 3, "provenance.json");
  m.refs.nix = descriptor("application/json", '4', 4, "nix.json");
  m.refs.native_binaries = descriptor("application/json", '5', 5, "native_binaries.json");
  m.refs.skill_assets = descriptor("application/json", '6', 6, "skill_assets.json");
  // The signer text mixes characters that JSON treats differently: quote, backslash and the
  // controls below 0x20 have to be escaped, while DEL, the slash and two-byte UTF-8 may stand as
  // they are. The golden file fixes the form chosen for each.
  m.signatures = {{"placeholder", "k\"1\\\t\x01\x1f\x7f/\xc3\xa9",
                   "sha256:" + std::string(63, '0') + "7", "signatures/package.sig"}};
  m.attestations = {{"placeholder", "zvsdk", "sha256:" + std::string(63, '0') + "8",
                     "attestations/identity.json"}};
  return m;
}

// Leaves the optional sections unset and the lists empty. Its golden file is also the base text
// that with() edits, so a change here moves the positions expected in ReadingRejects.
ZvPackageManifest minimal_manifest() {
  ZvPackageManifest m;
  m.schema_version = "1";
  m.package = {"ob.ai.module.min", "1", PackageKind::SemanticModule};
  return m;
}

TEST(PackageModel, WritesGoldenManifestsAndReadsThemBack) {
  const std::pair<const char*, ZvPackageManifest> cases[] = {
      {"full.package.json", full_manifest()},
      {"minimal.package.json", minimal_manifest()},
  };
  for (const auto& [file, manifest] : cases) {
    const std::string expected = golden(file);
    EXPECT_EQ(write_manifest(manifest), expected) << file;
    // Reads the golden text and not the writer's output, so a mistake shared by writer and reader
    // cannot cancel out.
    auto read = read_manifest(expected);
    ASSERT_TRUE(read.has_value()) << file << ": " << read.error().message();
    EXPECT_EQ(*read, manifest) << file;
  }
}

TEST(PackageModel, EmptyGovernanceIsPresentAndEmpty) {
  ZvPackageManifest m = minimal_manifest();
  // A present section with nothing set is not the same as an absent one. Governance leaves its
  // unset fields out and becomes {}, whereas the realization section still writes its three lists
  // as [].
  m.governance = GovernanceMetadata{};
  m.realization_requirements = RealizationRequirements{};
  const std::string text = write_manifest(m);
  // The searched text runs from one section to the next key, so it also fixes the order of the
  // sections and the indentation.
  EXPECT_NE(text.find("\n  \"realization_requirements\": {\n    \"model_interfaces\": [],\n"
                      "    \"model_classes\": [],\n    \"backend_families\": []\n  },\n"
                      "  \"governance\": {},\n  \"refs\""),
            std::string::npos)
      << text;
  auto read = read_manifest(text);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_TRUE(read->governance.has_value());
  EXPECT_EQ(*read->governance, GovernanceMetadata{});
  EXPECT_EQ(*read, m);
}

// A manifest text with one part replaced.
std::string with(std::string_view from, std::string_view to) {
  std::string text = golden("minimal.package.json");
  // Only the first match is replaced, so `from` has to be long enough to hit the intended place
  // first.
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // replace() throws when the position is npos; the guard leaves a plain test failure instead.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// These two must match the golden file's spelling and spacing exactly, or with() finds nothing to
// replace.
constexpr std::string_view kKind = "\"kind\": \"semantic-module\"";
constexpr std::string_view kSize = "\"size\": 0";

TEST(PackageModel, ReadingAcceptsTheLenientForms) {
  struct Case {
    std::string text;
    // A plain function pointer is enough because the checks capture nothing.
    void (*check)(const ZvPackageManifest&);
  };
  const Case cases[] = {
      {with(kKind, "\"kind\": \"agent\""),
       [](const ZvPackageManifest& m) { EXPECT_EQ(m.package.kind, PackageKind::Agent); }},
      {with(kKind, "\"kind\": {\"agent\": null}"),
       [](const ZvPackageManifest& m) { EXPECT_EQ(m.package.kind, PackageKind::Agent); }},
      {with(kSize, "\"size\": 18446744073709551615"),
       [](const ZvPackageManifest& m) { EXPECT_EQ(m.refs.payload.size, UINT64_MAX); }},
      {with("\"refs\"", "\"realization_requirements\": null, \"governance\": null, \"refs\""),
       [](const ZvPackageManifest& m) {
         // A null section reads as absent, the same as when its key is left out.
         EXPECT_FALSE(m.realization_requirements.has_value());
         EXPECT_FALSE(m.governance.has_value());
       }},
      {with("\"refs\"",
            "\"realization_requirements\": {}, \"governance\": {\"tenant_id\": null},"
            " \"refs\""),
       [](const ZvPackageManifest& m) {
         // An empty object, unlike null, makes the section present with default members. A null
         // tenant_id inside it counts as unset.
         EXPECT_EQ(m.realization_requirements, RealizationRequirements{});
         EXPECT_EQ(m.governance, GovernanceMetadata{});
       }},
      // Undeclared keys anywhere, also repeated, are skipped and not kept.
      {with("\"id\"", "\"x\": [{\"y\": null}], \"x\": 1, \"id\""),
       [](const ZvPackageManifest& m) { EXPECT_EQ(m.package.id, "ob.ai.module.min"); }},
      {with("\"path\": \"\"", "\"path\": \"p\", \"Path\": 3"),
       [](const ZvPackageManifest& m) {
         // Keys are case-sensitive: "Path" is neither a duplicate of "path" nor a type error for
         // holding a number. It is an undeclared key, and it is gone when the manifest is written
         // again.
         EXPECT_EQ(m.refs.payload.path, "p");
         EXPECT_EQ(write_manifest(m).find("Path"), std::string::npos);
       }},
      // Positional records.
      {with("{\n    \"id\": \"ob.ai.module.min\",\n    \"version\": \"1\",\n    " +
                std::string(kKind) + "\n  }",
            "[\"a.b.c\", \"2\", \"agent\"]"),
       [](const ZvPackageManifest& m) {
         // A record may be given as an array whose elements follow the field order, here id,
         // version, kind.
         EXPECT_EQ(m.package, (PackageSection{"a.b.c", "2", PackageKind::Agent}));
       }},
      {"[\"1\", [\"a.b.c\", \"2\", \"agent\"], [[\"cap\"]], null, [], {\"payload\": "
       "[\"t\", \"d\", 7, \"p\"]}, [], []]",
       [](const ZvPackageManifest& m) {
         // The whole manifest is an array of eight elements, and its records mix the two forms:
         // scope and package are arrays, refs is an object with an array inside.
         EXPECT_EQ(m.capability_scope.capabilities, std::vector<std::string>{"cap"});
         EXPECT_FALSE(m.realization_requirements.has_value());
         // For governance an empty array gives a present, default section. That is particular to
         // this record: ReadingRejects shows [] refused for the capability scope, with "invalid
         // length 0".
         EXPECT_EQ(m.governance, GovernanceMetadata{});
         // Size is the third element of a positional descriptor, after media type and digest.
         EXPECT_EQ(m.refs.payload.size, 7u);
       }},
  };
  for (const auto& c : cases) {
    auto read = read_manifest(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << "\n" << read.error().message();
    c.check(*read);
  }
}

TEST(PackageModel, ReadingRejects) {
  const std::pair<std::string, std::string> cases[] = {
      {with(",\n  \"signatures\": []", ""), "missing field `signatures` at line 20 column 1"},
      {with("\"signatures\": [],\n  \"attestations\": []", "\"x\": 1"),
       "missing field `signatures` at line 20 column 1"},
      {with("\"payload\"", "\"ontology\""), "missing field `payload` at line 18 column 3"},
      {with("\"version\": \"1\",", "\"version\": \"1\", \"id\": \"a\","),
       "duplicate field `id` at line 5 column 24"},
      {with("\"digest\": \"\",", "\"digest\": \"\", \"digest\": \"\","),
       "duplicate field `digest` at line 14 column 28"},
      {with(kKind, "\"kind\": \"Agent\""),
       "unknown variant `Agent`, expected `semantic-module` or `agent` at line 6 column 19"},
      {with(kKind, "\"kind\": \"semantic_module\""),
       "unknown variant `semantic_module`, expected `semantic-module` or `agent` at line 6 "
       "column 29"},
      {with(kKind, "\"kind\": {\"agent\": null, \"x\": null}"),
       "invalid length 2, expected map with a single key at line 6 column 38"},
      {with(kKind, "\"kind\": {\"agent\": 0}"),
       "invalid type: integer `0`, expected null at line 6 column 23"},
      {with(kKind, "\"kind\": 1"),
       "invalid type: integer `1`, expected variant identifier at line 6 column 13"},
      {with(kSize, "\"size\": 18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected u64 at line 15 column 34"},
      {with(kSize, "\"size\": -1"),
       "invalid value: integer `-1`, expected u64 at line 15 column 16"},
      {with(kSize, "\"size\": -0"),
       "invalid value: integer `-0`, expected u64 at line 15 column 16"},
      {with(kSize, "\"size\": 1.0"),
       "invalid type: floating point `1.0`, expected u64 at line 15 column 17"},
      {with(kSize, "\"size\": 1e0"),
       "invalid type: floating point `1e0`, expected u64 at line 15 column 17"},
      {with(kSize, "\"size\": \"1\""),
       "invalid type: string \"1\", expected u64 at line 15 column 17"},
      {with("\"capabilities\": []", "\"capabilities\": null"),
       "invalid type: null, expected a sequence at line 9 column 24"},
      {with("\"refs\": {", "\"refs\": 5, \"x\": {"),
       "invalid type: integer `5`, expected struct PackageRefs at line 11 column 11"},
      {"\"1\"", "invalid type: string \"1\", expected struct ZvPackageManifest at line 1 column 3"},
      {"[\"1\"]",
       "invalid length 1, expected struct ZvPackageManifest with 8 elements at line 1 "
       "column 5"},
      {with("\"capabilities\": []", "\"capabilities\": [[]]"),
       "invalid type: sequence, expected a string at line 9 column 22"},
      {with("\"capability_scope\": {\n    \"capabilities\": []\n  }", "\"capability_scope\": []"),
       "invalid length 0, expected struct CapabilityScope with 1 element at line 8 column 24"},
      // A type error early in the text comes before a syntax error after it.
      {with("\"version\": \"1\"", "\"version\": 1") + "}}",
       "invalid type: integer `1`, expected a string at line 5 column 16"},
      {golden("minimal.package.json") + "\n\t x", "trailing characters at line 22 column 3"},
  };
  // A failed ASSERT ends the test at that row, since without an error there is no message to
  // compare.
  for (const auto& [text, message] : cases) {
    auto read = read_manifest(text);
    ASSERT_FALSE(read.has_value()) << text;
    if (!message.empty()) {
      EXPECT_EQ(read.error().message(), message) << text;
    }
  }
}

TEST(PackageModel, DescriptorDocumentsRoundTrip) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string blob = "blobs/sha256/" + std::string(64, 'a');
  std::vector<NativeBinaryRef> binaries = {{"helper", digest, UINT64_MAX, "x86_64", "linux", blob}};
  // The second skill has no entries, which the model writes and reads without complaint; refusing
  // an empty skill is left to the staging scan.
  std::vector<SkillAssetRef> skills = {{"summarize", {{"a/b.md", digest, 0, blob}}}, {"empty", {}}};
  const std::string binaries_text = write_native_binaries(binaries);
  EXPECT_EQ(binaries_text, "[\n  {\n    \"name\": \"helper\",\n    \"digest\": \"" + digest +
                               "\",\n    \"size\": 18446744073709551615,\n    \"arch\": "
                               "\"x86_64\",\n    \"os\": \"linux\",\n    \"blob_path\": \"" +
                               blob + "\"\n  }\n]");
  EXPECT_EQ(read_native_binaries(binaries_text).value(), binaries);
  const std::string skills_text = write_skill_assets(skills);
  EXPECT_EQ(skills_text,
            "[\n  {\n    \"skill_id\": \"summarize\",\n    \"entries\": [\n      {\n"
            "        \"path\": \"a/b.md\",\n        \"digest\": \"" +
                digest + "\",\n        \"size\": 0,\n        \"blob_path\": \"" + blob +
                "\"\n      }\n    ]\n  },\n  {\n    \"skill_id\": "
                "\"empty\",\n    \"entries\": []\n  }\n]");
  EXPECT_EQ(read_skill_assets(skills_text).value(), skills);
  // An empty list is written as two characters, with no line break between the brackets.
  EXPECT_EQ(write_native_binaries({}), "[]");

  // The column is that of the inner entry's closing brace, character 44: a missing field is known
  // only once its object ends.
  auto missing = read_skill_assets(R"([{"skill_id": "s", "entries": [{"path": "p"}]}])");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `digest` at line 1 column 44");
}

// The skill list is written as text, without a tree; it is the tree writer's text all the same.
TEST(PackageModel, SkillListIsTheTreeWritersText) {
  // The third list holds the hard cases: quote, backslash, newline, a control character, a tab
  // beside two-byte UTF-8, the largest size, and a byte that is not valid UTF-8.
  const std::string digest = "sha256:" + std::string(64, 'b');
  const std::string blob = "blobs/sha256/" + std::string(64, 'b');
  const std::vector<std::vector<SkillAssetRef>> lists = {
      {},
      {{"only-empty", {}}},
      {{"s\"q\\\n\x01", {{"dir/\xc3\xa9\t.md", digest, UINT64_MAX, blob}, {"", "", 7, ""}}},
       {"empty", {}},
       {"bad", {{"not \xff utf-8", digest, 1, blob}}}},
  };
  for (const auto& skills : lists) {
    // Compares the two ways of writing with each other, so what either makes of the invalid byte
    // is not fixed here, only that they agree. A field added to one of them alone fails this test.
    EXPECT_EQ(write_skill_assets(skills),
              support::json::write_pretty(support::json::to_value(skills)));
  }
}

// These are the spellings that the reader accepts as "kind"; the form with an underscore is
// rejected in ReadingRejects.
TEST(PackageModel, KindText) {
  EXPECT_EQ(to_string(PackageKind::SemanticModule), "semantic-module");
  EXPECT_EQ(to_string(PackageKind::Agent), "agent");
}

}  // namespace
