/*
 * Checks which manifests validate_package accepts and which message it returns for the others.
 * Each case takes a fresh manifest from valid(), changes it and compares the outcome with an
 * expected text, where a null message means acceptance. Several cases break two things at once:
 * the one message that comes back then fixes the order of the checks. The second test does the
 * same for governance, combining a scope name with the presence of the three id fields.
 */
#include "zvsdk-package/validate.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace zvsdk_package::model;
using zvsdk_package::validate::validate_package;

// Fills every text field, so a case that blanks one of them gets the message for just that field.
RefDescriptor ref(const std::string& file) {
  return {"application/json",
          "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0,
          "refs/" + file};
}

// Shaped like a built package: placeholder descriptors of size 0 and placeholder signatures.
ZvPackageManifest valid() {
  ZvPackageManifest m;
  m.schema_version = "1";
  m.package = {"ob.ai.module.my-module", "0.1.0", PackageKind::SemanticModule};
  // Differing case is no duplicate and an empty name is accepted: the unchanged manifest has to
  // pass with these three.
  m.capability_scope.capabilities = {"task.run", "Task.run", ""};
  m.refs.payload = ref("payload.json");
  m.refs.ontology = ref("ontology.json");
  m.refs.sbom = ref("sbom.spdx.json");
  m.refs.provenance = ref("provenance.json");
  m.refs.nix = ref("nix.json");
  m.signatures = {{"placeholder", "none", "sha256:0", "signatures/package.sig"}};
  m.attestations = {{"placeholder", "none", "sha256:0", "attestations/identity.json"}};
  return m;
}

// A false flag leaves its field as GovernanceMetadata creates it, and nullopt stands for an absent
// scope, which differs from an empty one.
GovernanceMetadata scope(std::optional<std::string> identity_scope, bool tenant, bool workspace,
                         bool repo) {
  GovernanceMetadata g;
  g.identity_scope = std::move(identity_scope);
  if (tenant) g.tenant_id = "";  // present though empty: counts as set
  if (workspace) g.workspace_scope = "ws";
  if (repo) g.repo_scope = "org/repo";
  return g;
}

struct Case {
  const char* what;
  std::function<void(ZvPackageManifest&)> change;
  const char* message;  // nullptr: valid
};

// Segments are counted by dots, empty ones included: "ob.ai" has two and fails, while "a..b"
// splits into "a", "" and "b" and passes. The whole text is compared, so a new wording in the
// validator must be repeated here.
const char* const kInvalidId =
    "package id must be a dot-separated qualified name with at least 3 segments "
    "(e.g. ob.ai.module.my-module)";
// An empty tenant_id is enough to get this message, because presence counts and not content.
const char* const kShared =
    "governance.identity_scope=shared must not set tenant_id, workspace_scope, or repo_scope";
const char* const kTenant =
    "governance.identity_scope=tenant must set tenant_id and must not set workspace_scope or "
    "repo_scope";
const char* const kWorkspace =
    "governance.identity_scope=workspace-local must set both tenant_id and workspace_scope, and "
    "must not set repo_scope";
// Says nothing of workspace_scope, and the row that sets all three fields for repo-local passes.
const char* const kRepo =
    "governance.identity_scope=repo-local must set both tenant_id and repo_scope";
const char* const kInvalidScope =
    "governance.identity_scope must be one of shared, tenant, workspace-local, or repo-local";

TEST(PackageValidation, EachStepAndItsMessage) {
  const Case cases[] = {
      {"built package", [](ZvPackageManifest&) {}, nullptr},
      {"schema 2", [](auto& m) { m.schema_version = "2"; }, "schema_version must be \"1\""},
      {"schema with blank, empty id too",
       [](auto& m) {
         // The trailing blank is not trimmed away, and the schema message wins over the one for
         // the empty id.
         m.schema_version = "1 ";
         m.package.id = "";
       },
       "schema_version must be \"1\""},
      {"empty id", [](auto& m) { m.package.id = ""; }, "package id must not be empty"},
      {"two segments", [](auto& m) { m.package.id = "ob.ai"; }, kInvalidId},
      {"one segment", [](auto& m) { m.package.id = "abc"; }, kInvalidId},
      {"empty segments count", [](auto& m) { m.package.id = "a..b"; }, nullptr},
      {"only dots", [](auto& m) { m.package.id = ".."; }, nullptr},
      {"empty version", [](auto& m) { m.package.version = ""; },
       "package version must not be empty"},
      {"no capabilities", [](auto& m) { m.capability_scope.capabilities.clear(); },
       "package must declare at least one capability"},
      {"duplicate capability",
       [](auto& m) {
         // The equal names are kept apart, so comparing neighbours alone would not find them.
         m.capability_scope.capabilities = {"a", "b", "a"};
       },
       "capability list must not contain duplicates"},
      {"realization: first list with an empty entry",
       [](auto& m) {
         // The first two lists both hold an empty entry, but the message names the first. There it
         // comes after "x", so a look at the first entry is not enough.
         m.realization_requirements = RealizationRequirements{{"x", ""}, {""}, {}};
       },
       "realization_requirements.model_interfaces contains an empty string"},
      {"realization: last list",
       [](auto& m) {
         // The middle list is filled properly, so the check has to get past it to reach the last
         // one.
         m.realization_requirements = RealizationRequirements{{}, {"c"}, {"b", ""}};
       },
       "realization_requirements.backend_families contains an empty string"},
      {"realization: empty lists", [](auto& m) { m.realization_requirements.emplace(); }, nullptr},
      {"payload: media_type before path",
       [](auto& m) {
         m.refs.payload.media_type = "";
         m.refs.payload.path = "";
       },
       "ref descriptor `payload` is missing required field `media_type`"},
      {"payload before a missing ontology",
       [](auto& m) {
         // A present ref is checked for its fields before the next ref is checked for presence.
         m.refs.payload.digest = "";
         m.refs.ontology.reset();
       },
       "ref descriptor `payload` is missing required field `digest`"},
      {"no ontology", [](auto& m) { m.refs.ontology.reset(); },
       "package must include an ontology ref"},
      {"incomplete ontology before a missing sbom",
       [](auto& m) {
         m.refs.ontology->path = "";
         m.refs.sbom.reset();
       },
       "ref descriptor `ontology` is missing required field `path`"},
      {"no sbom", [](auto& m) { m.refs.sbom.reset(); }, "package must include an SBOM ref"},
      {"no provenance", [](auto& m) { m.refs.provenance.reset(); },
       "package must include a provenance ref"},
      {"incomplete provenance", [](auto& m) { m.refs.provenance->digest = ""; },
       "ref descriptor `provenance` is missing required field `digest`"},
      {"missing nix before incomplete native binaries",
       [](auto& m) {
         m.refs.nix.reset();
         // A default descriptor has its text fields empty, so alone it would be reported for
         // media_type; here the absent nix ref comes first.
         m.refs.native_binaries = RefDescriptor{};
       },
       "package must include a Nix metadata ref"},
      {"incomplete nix", [](auto& m) { m.refs.nix->media_type = ""; },
       "ref descriptor `nix` is missing required field `media_type`"},
      {"incomplete native binaries", [](auto& m) { m.refs.native_binaries = RefDescriptor{}; },
       "ref descriptor `native_binaries` is missing required field `media_type`"},
      {"incomplete skill assets before bad governance",
       [](auto& m) {
         m.refs.skill_assets = ref("skill_assets.json");
         m.refs.skill_assets->path = "";
         // This scope would be rejected by itself, which shows that the refs are checked before
         // governance.
         m.governance = scope("bogus", false, false, false);
       },
       "ref descriptor `skill_assets` is missing required field `path`"},
      {"empty descriptors lists",
       [](auto& m) {
         m.signatures.clear();
         m.attestations.clear();
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's change cannot leak into the next.
    ZvPackageManifest m = valid();
    c.change(m);
    auto result = validate_package(m);
    if (c.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
    } else {
      // Has to be an ASSERT, since the next line reads error(), which needs a failed result. It
      // ends the whole test, so later rows do not run.
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().message(), c.message) << c.what;
    }
  }
}

TEST(PackageValidation, IdentityScope) {
  struct ScopeCase {
    std::optional<std::string> scope;
    bool tenant, workspace, repo;
    const char* message;
  };
  // Without a scope, any mix of ids passes, as the first row sets all three. Names match exactly:
  // "Tenant" and " shared" are both invalid.
  const ScopeCase cases[] = {
      {std::nullopt, true, true, true, nullptr},
      {"shared", false, false, false, nullptr},
      {"shared", true, false, false, kShared},
      {"shared", false, false, true, kShared},
      {"tenant", true, false, false, nullptr},
      {"tenant", false, false, false, kTenant},
      {"tenant", true, true, false, kTenant},
      {"workspace-local", true, true, false, nullptr},
      {"workspace-local", true, false, false, kWorkspace},
      {"workspace-local", true, true, true, kWorkspace},
      {"repo-local", true, false, true, nullptr},
      {"repo-local", true, true, true, nullptr},
      {"repo-local", false, false, true, kRepo},
      {"repo-local", true, false, false, kRepo},
      {"Tenant", true, false, false, kInvalidScope},
      {"", false, false, false, kInvalidScope},
      {" shared", false, false, false, kInvalidScope},
  };
  for (const auto& c : cases) {
    ZvPackageManifest m = valid();
    m.governance = scope(c.scope, c.tenant, c.workspace, c.repo);
    // Set in every row, including those that must pass, so an empty value here is no reason for
    // rejection.
    m.governance->source_owner_repo = "";
    auto result = validate_package(m);
    // Keeps an absent scope apart from the empty one in failure output.
    const std::string what = c.scope.value_or("(absent)");
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value()) << what << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << what;
      EXPECT_EQ(result.error().message(), c.message) << what;
    }
  }
}

}  // namespace
