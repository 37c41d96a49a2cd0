// Offline validation of an archive against a contract, and the contract's two JSON forms.
#include "zorvane-core/package/validation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "package_fixture.hpp"
#include "support/testing/tree.hpp"

namespace {

namespace fs = std::filesystem;
using package_test::PackageParts;
using zorvane_core::package::inventory::GovernanceMetadataSummary;
using zorvane_core::package::validation::PackageValidationContract;
using zorvane_core::package::validation::PackageValidationReport;
using zorvane_core::package::validation::parse_contract;
using zorvane_core::package::validation::validate_package_file;

// Writes an archive from a PackageParts value and validates the file on disk, so the tests cover
// reading the archive as well as the checks made on it. The helpers are const because they change
// the scratch tree, not the fixture.
class Validation : public ::testing::Test {
 protected:
  support::testing::Tree t{"zv-validation"};

  // Calls within one test share a single file name, so the returned path stands for the latest
  // parts; validate it before writing again.
  fs::path written(const PackageParts& parts) const {
    const fs::path path = t.root / "package.zvpkg";
    parts.write(path);
    return path;
  }

  // The error message of validating `parts` with the contract in `json`; empty when it passes.
  std::string failure(const PackageParts& parts, std::optional<std::string> json = {}) const {
    // Stays empty when no JSON is given, which reaches the validator as no contract at all rather
    // than as a contract without demands.
    std::optional<PackageValidationContract> contract;
    if (json) {
      auto parsed = parse_contract(*json);
      // The prefix keeps a contract that does not parse apart from one that parses and does not
      // match, so a slip in a table's JSON cannot pass for an expected mismatch.
      if (!parsed) return "bad contract: " + parsed.error().message();
      contract = std::move(*parsed);
    }
    auto report = validate_package_file(written(parts), contract);
    return report ? "" : report.error().message();
  }
};

// The same parts are validated twice, first as the fixture builds them and then with optional
// manifest fields filled in, so the second report shows what those fields add.
TEST_F(Validation, TheReportOfAValidPackage) {
  PackageParts parts;
  auto plain = validate_package_file(written(parts), std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // Members not named here compare at their default values, so the equality also covers governance
  // and the two counts.
  EXPECT_EQ(*plain, (PackageValidationReport{.package_id = "ob.ai.module.demo",
                                             .version = "1.0.0",
                                             .kind = "semantic-module",
                                             .capabilities = {"demo.read", "demo.write"}}));

  parts.manifest.package.kind = zvsdk_package::model::PackageKind::Agent;
  // Not in alphabetical order: the report must give the capabilities as the manifest lists them,
  // z.last before a.first.
  parts.manifest.capability_scope.capabilities = {"z.last", "a.first"};
  // Designated initializers must follow the declaration order of their type. That is why
  // workspace_scope stands after tenant_id here but before source_owner_repo in the expected
  // summary below.
  parts.manifest.governance = zvsdk_package::model::GovernanceMetadata{
      .package_role = "worker",
      .identity_scope = "workspace-local",
      .source_owner_repo = "org/repo",
      .tenant_id = "t1",
      .workspace_scope = "w1",
      .overlay_of = {"ob.ai.module.base"},
  };
  // Default-made entries are enough, because the report carries just their number: 2 signatures
  // and 1 attestation.
  parts.manifest.signatures.resize(2);
  parts.manifest.attestations.resize(1);
  // This contract is present but demands nothing, so it must pass as nullopt did above.
  auto full = validate_package_file(written(parts), PackageValidationContract{});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(*full, (PackageValidationReport{
                       .package_id = "ob.ai.module.demo",
                       .version = "1.0.0",
                       .kind = "agent",
                       .capabilities = {"z.last", "a.first"},
                       .governance = GovernanceMetadataSummary{.package_role = "worker",
                                                               .identity_scope = "workspace-local",
                                                               .workspace_scope = "w1",
                                                               .source_owner_repo = "org/repo",
                                                               .tenant_id = "t1",
                                                               .overlay_of = {"ob.ai.module.base"}},
                       .signature_count = 2,
                       .attestation_count = 1}));
}

TEST_F(Validation, ArchiveManifestAndMetadataFailuresInTheirOrder) {
  // Nothing was written to this path, so the failure comes from reading the file, before manifest
  // or metadata are looked at.
  auto missing = validate_package_file(t.root / "missing.zvpkg", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "failed to read package: io error: No such file or directory");

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*damage)(PackageParts&);
    std::string message;
  };
  const Case cases[] = {
      {"manifest checks come before metadata",
       [](PackageParts& p) {
         // Three faults at once: the message about the version shows that the missing SBOM and Nix
         // refs were not reached.
         p.manifest.package.version.clear();
         p.refs.erase("sbom.spdx.json");
         p.refs.erase("nix.json");
       },
       "package validation failed: package version must not be empty"},
      {"no SBOM", [](PackageParts& p) { p.refs.erase("sbom.spdx.json"); },
       "metadata validation failed: package must include an SBOM ref"},
      {"an empty SBOM is present", [](PackageParts& p) { p.refs["sbom.spdx.json"] = ""; },
       "metadata validation failed: SBOM ref is not valid JSON: EOF while parsing a value at line "
       "1 column 0"},
      {"no provenance", [](PackageParts& p) { p.refs.erase("provenance.json"); },
       "metadata validation failed: package must include a provenance ref"},
      {"no Nix metadata", [](PackageParts& p) { p.refs.erase("nix.json"); },
       "metadata validation failed: package must include a Nix metadata ref"},
      // Found by its fixed name, not through the descriptor's path.
      {"the SBOM under another name",
       [](PackageParts& p) {
         // Copy before erasing: indexing the old name after the erase would put an empty entry
         // back under it.
         p.refs["bom.json"] = p.refs["sbom.spdx.json"];
         p.refs.erase("sbom.spdx.json");
         // The descriptor now agrees with the renamed file, which leaves the absent fixed name as
         // the cause of the failure.
         p.manifest.refs.sbom->path = "refs/bom.json";
       },
       "metadata validation failed: package must include an SBOM ref"},
  };
  for (const Case& c : cases) {
    // Fresh parts for each case, so one case's damage does not carry into the next.
    PackageParts parts;
    c.damage(parts);
    EXPECT_EQ(failure(parts), c.message) << c.name;
  }
}

// A contract demands only what it sets; null fields and unknown keys are ignored. Its capabilities
// must all be in the package, whatever their order or repeats, and the first one missing in the
// contract's order is named: demo.write, demo.exec, demo.admin reports demo.exec.
TEST_F(Validation, ContractsThatPassAndContractsThatFail) {
  PackageParts parts;  // ob.ai.module.demo 1.0.0, semantic-module, demo.read and demo.write
  struct Case {
    const char* contract;
    std::string message;  // empty: passes
  };
  // The array form fills package_id, version, kind and capabilities by position. A null skips a
  // field, and the capabilities may be left off the end, so three elements pass.
  const Case cases[] = {
      {"{}", ""},
      {R"({"owner": "someone", "extra": [1, {"x": null}]})", ""},
      {R"({"package_id": null, "version": null, "kind": null})", ""},
      {R"({"capabilities": ["demo.write"]})", ""},
      {R"({"package_id": "ob.ai.module.demo", "version": "1.0.0", "kind": "semantic-module",
           "capabilities": ["demo.write", "demo.read", "demo.write"]})",
       ""},
      {R"(["ob.ai.module.demo", null, "semantic-module"])", ""},
      {R"([null, "1.0.0", null, ["demo.read"]])", ""},
      {R"({"package_id": "ob.ai.module.other"})",
       "contract mismatch for package_id: expected ob.ai.module.other, got ob.ai.module.demo"},
      {R"({"version": "1.2.0"})", "contract mismatch for version: expected 1.2.0, got 1.0.0"},
      {R"({"kind": "agent"})", "contract mismatch for kind: expected agent, got semantic-module"},
      {R"({"capabilities": ["demo.exec", "demo.write"]})",
       "contract mismatch for capabilities: missing demo.exec"},
      {R"({"capabilities": ["demo.write", "demo.exec", "demo.admin"]})",
       "contract mismatch for capabilities: missing demo.exec"},
      // Checked in field order: identity before capabilities.
      {R"({"capabilities": ["demo.exec"], "version": "2"})",
       "contract mismatch for version: expected 2, got 1.0.0"},
      // Exact texts: no case folding, no trimming.
      {R"({"package_id": "OB.AI.MODULE.DEMO"})",
       "contract mismatch for package_id: expected OB.AI.MODULE.DEMO, got ob.ai.module.demo"},
      {R"({"version": " 1.0.0"})", "contract mismatch for version: expected  1.0.0, got 1.0.0"},
      {R"({"capabilities": ["Demo.read"]})",
       "contract mismatch for capabilities: missing Demo.read"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(parts, c.contract), c.message) << c.contract;
}

// These texts fail before there is a contract to compare, so no archive is needed.
TEST(ValidationContract, ShapesThatAreRefused) {
  struct Case {
    const char* json;
    std::string message;
  };
  // Columns count from 1 and give the last character read. In the duplicate case the second key
  // takes up columns 18 to 26, so the error is at 26, its closing quote. An array of two elements
  // is refused because it ends before kind.
  const Case cases[] = {
      {R"({"version": "1", "version": "2"})", "duplicate field `version` at line 1 column 26"},
      {R"({"capabilities": null})", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"capabilities": ["a", 1]})",
       "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"kind": 7})", "invalid type: integer `7`, expected a string at line 1 column 10"},
      {R"(["a", null])",
       "invalid length 2, expected struct PackageValidationContract with 4 elements at line 1 "
       "column 11"},
      {"[]",
       "invalid length 0, expected struct PackageValidationContract with 4 elements at line 1 "
       "column 2"},
      {R"("ob.ai.module.demo")",
       "invalid type: string \"ob.ai.module.demo\", expected struct PackageValidationContract at "
       "line 1 column 19"},
      {"null", "invalid type: null, expected struct PackageValidationContract at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_contract(c.json);
    // Fatal, because the next line reads error(), which is not allowed on a successful result.
    ASSERT_FALSE(parsed.has_value()) << c.json;
    EXPECT_EQ(parsed.error().message(), c.message) << c.json;
  }
  auto full = parse_contract(R"(["a", "1", "agent", ["x", "y"]])");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(*full, (PackageValidationContract{"a", "1", "agent", {"x", "y"}}));
}

}  // namespace
