// The runtime handoff: which packages it lists and in which order, its Nix text byte for byte,
// checked by the Nix tools themselves, and the file it replaces.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/testing/nix.hpp"
#include "support/testing/tree.hpp"
#include "zorvane-core/package/runtime_handoff.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
namespace model = zvsdk_package::model;
using namespace zorvane_core::package::runtime_handoff;
using zorvane_core::package::acquire::AcquisitionRecord;
using zorvane_core::package::acquire::AcquisitionRegistry;
using zorvane_core::package::activation::ActivationRecord;
using zorvane_core::package::activation::ActivationRegistry;
using zorvane_core::package::admission::AdmissionDecision;
using zorvane_core::package::admission::AdmissionRecord;
using zorvane_core::package::admission::AdmissionRegistry;
using zorvane_core::package::config::DeploymentMetadataIndex;
using zorvane_core::package::config::PackageMetadata;
using zorvane_core::package::inventory::InstalledPackageRecord;
using zorvane_core::package::inventory::ManifestSummary;
using zorvane_core::package::inventory::PackageInventory;

// The parse result is unwrapped without a check, so pass only text that the parser accepts. The
// fixtures below use whole seconds and fractions of one or six digits on purpose, because the
// rendered text depends on the fraction.
support::time::Instant at(const char* text) {
  return support::time::parse(text).value();
}

// Fills a record whose fields follow from the id and version, so a test can predict them. The path
// leaves out the version: two versions of one id share a source path and differ in their digest.
// Signature and attestation counts and the manifest summary are left unset.
InstalledPackageRecord installed(std::string id, std::string version, std::string kind = "agent") {
  InstalledPackageRecord r;
  r.package_id = std::move(id);
  r.version = std::move(version);
  r.kind = std::move(kind);
  // Joins the last segment of the id to the version: "ob.ai.agent.a" with "1" gives "sha256:a1".
  // An id without a dot is taken whole, because npos + 1 wraps to 0. It reads r.package_id since
  // the id parameter has already been moved from.
  r.package_digest = "sha256:" + r.package_id.substr(r.package_id.rfind('.') + 1) + r.version;
  r.installed_at = at("2026-03-01T09:30:00Z");
  r.source_path = "/srv/" + r.package_id + ".zvpkg";
  r.capabilities = {"cap.read"};
  return r;
}

// The digest "sha256:x" differs from the one installed() builds, yet the tests expect these
// packages to be listed. Matching therefore goes by id and version, and a handoff that began to
// compare digests would fail here.
AdmissionRecord admitted(std::string id, std::string version,
                         AdmissionDecision decision = AdmissionDecision::Admitted) {
  return {
      std::move(id),  std::move(version), "sha256:x", decision, "", at("2026-03-01T09:31:00.5Z"),
      "local-default"};
}

// With this the three fixture times have no fraction, a half second and one microsecond, so one
// rendered asset shows three widths of fraction.
ActivationRecord authorized(std::string id, std::string version,
                            std::vector<std::string> bindings = {}) {
  return {
      std::move(id),       std::move(version), "sha256:x",     at("2026-03-01T09:32:00.000001Z"),
      std::move(bindings), "default",          "local-default"};
}

// Flattens the assets to "id@version" in document order, so one comparison checks both which
// packages are present and how they are sorted.
std::vector<std::string> listed(const RuntimeHandoffDocument& document) {
  std::vector<std::string> out;
  for (const RuntimeHandoffAsset& asset : document.assets) {
    out.push_back(asset.package_id + "@" + asset.version);
  }
  return out;
}

// Sorts the keys so that comparing two values does not depend on the order in which members were
// written; both sides of a comparison must come through here. It uses EXPECT because ASSERT needs
// a function returning void, and on a parse failure it carries on with a default value, so the
// caller's comparison runs as well.
json::Value read_value(std::string_view text) {
  auto value = json::read_document<json::Value>(text);
  EXPECT_TRUE(value.has_value()) << text;
  json::Value out = value.value_or(json::Value());
  json::sort_keys(out);
  return out;
}

TEST(RuntimeHandoff, ListsInstalledAdmittedAndAuthorizedPackagesInByteOrder) {
  // The order is scrambled so that the result must come from sorting. By bytes "Z" (0x5A) precedes
  // "a" (0x61), "a" precedes "ab" as its prefix, and "1.10" precedes "1.9" because '1' is less
  // than '9' in the third place. A sort that ignored case or compared versions as numbers would
  // give another list.
  const PackageInventory inventory({
      installed("ob.ai.agent.b", "1"),
      installed("ob.ai.agent.a", "1"),
      installed("ob.ai.module.m", "1.9"),
      installed("ob.ai.module.m", "1.10"),
      installed("ob.ai.agent.ab", "1"),
      installed("ob.ai.agent.no-admission", "1"),
      installed("ob.ai.agent.denied", "1"),
      installed("ob.ai.agent.revoked", "1"),
      installed("ob.ai.agent.first-denied", "1"),
      installed("ob.ai.agent.no-authorization", "1"),
      installed("ob.ai.agent.Z", "1"),
  });
  // "first-denied" has a denial followed by an admission and is still expected to be absent: a
  // later admission does not override the earlier denial. "no-admission" has no record here at
  // all, and "not-installed" is admitted without being in the inventory.
  const AdmissionRegistry admissions({
      admitted("ob.ai.agent.b", "1"),
      admitted("ob.ai.agent.a", "1"),
      admitted("ob.ai.module.m", "1.9"),
      admitted("ob.ai.module.m", "1.10"),
      admitted("ob.ai.agent.ab", "1"),
      admitted("ob.ai.agent.denied", "1", AdmissionDecision::Denied),
      admitted("ob.ai.agent.revoked", "1", AdmissionDecision::Revoked),
      admitted("ob.ai.agent.first-denied", "1", AdmissionDecision::Denied),
      admitted("ob.ai.agent.first-denied", "1"),
      admitted("ob.ai.agent.no-authorization", "1"),
      admitted("ob.ai.agent.Z", "1"),
      admitted("ob.ai.agent.not-installed", "1"),
  });
  // Authorizes the whole inventory except one package, so the denied, revoked and unadmitted ones
  // can drop out only through their admission, and "no-authorization" only through its missing
  // activation.
  ActivationRegistry activations;
  for (const auto& record : inventory.packages()) {
    if (record.package_id != "ob.ai.agent.no-authorization") {
      activations.upsert(authorized(record.package_id, record.version));
    }
  }
  // Admitted and authorized but not installed: the two registries together must not bring a
  // package into the list.
  activations.upsert(authorized("ob.ai.agent.not-installed", "1"));

  // Taken before the build, so the stamp the build sets cannot be earlier, unless the system clock
  // is set back in between.
  const support::time::Instant before = support::time::now();
  const RuntimeHandoffDocument document =
      build_runtime_handoff_document(inventory, admissions, activations);
  EXPECT_EQ(listed(document), (std::vector<std::string>{
                                  "ob.ai.agent.Z@1", "ob.ai.agent.a@1", "ob.ai.agent.ab@1",
                                  "ob.ai.agent.b@1", "ob.ai.module.m@1.10", "ob.ai.module.m@1.9"}));
  EXPECT_GE(document.generated_at, before);

  // Without an acquisition registry or a metadata index: the inventory's source and digest,
  // and no deployment metadata.
  const RuntimeHandoffAsset& a = document.assets[1];
  // The reference falls back to the record's source_path and the digest to its package_digest,
  // which installed() makes "sha256:a1" for this package.
  EXPECT_EQ(a.acquisition, (RuntimeAcquisition{"/srv/ob.ai.agent.a.zvpkg", "sha256:a1"}));
  EXPECT_EQ(a.deployment_metadata, RuntimeDeploymentMetadata{});
  EXPECT_EQ(a.certification,
            (RuntimeCertification{"admitted", at("2026-03-01T09:31:00.5Z"), "", "local-default"}));
  EXPECT_EQ(
      a.authorization,
      (RuntimeAuthorization{at("2026-03-01T09:32:00.000001Z"), {}, "default", "local-default"}));
}

TEST(RuntimeHandoff, RecordsOfOnePairKeepTheirInventoryOrder) {
  // The two records share id and version and differ only in source_path, which is what tells them
  // apart after sorting.
  InstalledPackageRecord first = installed("ob.ai.agent.a", "1");
  InstalledPackageRecord second = first;
  second.source_path = "/srv/second.zvpkg";
  // "b" comes first so that the sort has to move something. The equal pair must then keep its
  // order, which a sort that is not stable would not guarantee.
  const PackageInventory inventory({installed("ob.ai.agent.b", "1"), first, second});
  // One admission and one activation serve both copies of "a", since they are looked up by id and
  // version and are not used up by the first match.
  const RuntimeHandoffDocument document = build_runtime_handoff_document(
      inventory,
      AdmissionRegistry({admitted("ob.ai.agent.a", "1"), admitted("ob.ai.agent.b", "1")}),
      ActivationRegistry({authorized("ob.ai.agent.a", "1"), authorized("ob.ai.agent.b", "1")}));
  ASSERT_EQ(listed(document),
            (std::vector<std::string>{"ob.ai.agent.a@1", "ob.ai.agent.a@1", "ob.ai.agent.b@1"}));
  EXPECT_EQ(document.assets[0].acquisition.acquire_ref, "/srv/ob.ai.agent.a.zvpkg");
  EXPECT_EQ(document.assets[1].acquisition.acquire_ref, "/srv/second.zvpkg");

  // The renderer orders a document built by hand the same way.
  RuntimeHandoffDocument reversed = document;
  // Turns [first, second, b] into [b, second, first]. The renderer should sort that to [second,
  // first, b], which is the order the expected document is given in: equal pairs keep the order of
  // the document handed in, not that of the original inventory.
  std::swap(reversed.assets.front(), reversed.assets.back());
  EXPECT_EQ(
      *render_runtime_handoff_nix(reversed),
      *render_runtime_handoff_nix(RuntimeHandoffDocument{
          {reversed.assets[1], reversed.assets[2], reversed.assets[0]}, document.generated_at}));
}

TEST(RuntimeHandoff, EmptyDocument) {
  const RuntimeHandoffDocument document{{}, at("2026-03-02T00:00:00Z")};
  // An empty list keeps its brackets on separate lines, and the time is written with "+00:00" in
  // place of the "Z" it was parsed from, with no fraction when that is zero.
  EXPECT_EQ(*render_runtime_handoff_nix(document),
            "# auxiliary debug projection; canonical source of truth is world TOML\n"
            "# canonical consume path is AI Zorvane OS Nix wrapper over world TOML\n"
            "{\n"
            "  schemaVersion = \"zvpkg-runtime-handoff.v1\";\n"
            "  generatedAt = \"2026-03-02T00:00:00+00:00\";\n"
            "  assets = [\n"
            "  ];\n"
            "}\n");
}

// The whole text of a document holding every kind of value, then what Nix reads from it.
class RenderedDocument : public ::testing::Test {
 protected:
  support::testing::Tree t{"zv-handoff"};
  RuntimeHandoffDocument document;

  // Builds three assets that between them take the different paths through the builder: with and
  // without a manifest summary, an acquisition record, a digest in that record, and deployment
  // metadata. The tests rely on the sorted positions: 0 is agent.q, 1 is zeta 1.10 and 2 is zeta
  // 1.9.
  void SetUp() override {
    InstalledPackageRecord full = installed("ob.ai.module.zeta", "1.9", "semantic-module");
    full.signature_count = 2;
    full.attestation_count = 1;
    // Mixes present and absent refs so that both the object and the null form appear. The ref to
    // refs/nix.json has size 0, which must be rendered as 0 and not taken for a missing value.
    full.manifest_summary = ManifestSummary{
        "semantic-module",
        {"zeta.read", "zeta.write"},
        model::RealizationRequirements{{"wasi:nn"}, {"small"}, {}},
        std::nullopt,
        {{"application/wasm", "sha256:p", 7, "refs/payload.wasm"},
         std::nullopt,
         model::RefDescriptor{"application/spdx+json", "sha256:s", 12, "refs/sbom.spdx.json"},
         std::nullopt,
         model::RefDescriptor{"application/json", "sha256:n", 0, "refs/nix.json"},
         model::RefDescriptor{"application/json", "sha256:b", 3, "refs/native_binaries.json"},
         std::nullopt}};
    // Governance is set here but has no place in the expected text, so a renderer that began to
    // emit it would break both the byte comparison and the values read back from Nix.
    full.manifest_summary->governance.emplace().tenant_id = "not rendered";
    const PackageInventory inventory(
        {full, installed("ob.ai.module.zeta", "1.10"), installed("ob.ai.agent.q", "2")});
    AdmissionRecord q_admitted = admitted("ob.ai.agent.q", "2");
    // Holds a quote, a line feed, a tab and a carriage return, the characters that need a
    // backslash escape to stay on one line of a Nix string.
    q_admitted.reason = "said \"ok\"\nthen\tleft\r";
    const AdmissionRegistry admissions(
        {admitted("ob.ai.module.zeta", "1.9"), admitted("ob.ai.module.zeta", "1.10"), q_admitted});
    const ActivationRegistry activations({authorized("ob.ai.module.zeta", "1.9", {"zeta.read"}),
                                          authorized("ob.ai.module.zeta", "1.10"),
                                          authorized("ob.ai.agent.q", "2")});
    // Three cases of acquisition: q has a record with a digest; 1.10 has one without, which must
    // give null and not fall back to the inventory's digest; 1.9 has no record, so its source path
    // and package digest are used.
    const AcquisitionRegistry acquisitions(
        {AcquisitionRecord{"ob.ai.module.zeta", "1.10", "registry.example/zeta:1.10", std::nullopt,
                           "2026-03-01T09:29:00+00:00"},
         AcquisitionRecord{"ob.ai.agent.q", "2", "registry.example/q:2", "sha256:oci",
                           "2026-03-01T09:29:00+00:00"}});
    // q has an owner and a purpose but no channel, 1.9 has an entry with nothing in it, and 1.10
    // has no entry. The last two must render alike, with three nulls.
    DeploymentMetadataIndex metadata;
    // "${x}" would start an interpolation in Nix and must be escaped, while the lone "$" and "{"
    // in the purpose must stay as they are.
    metadata[{"ob.ai.agent.q", "2"}] =
        PackageMetadata{"team-${x}", std::nullopt, "a $ b { c \\ \u00e9\u4e2d"};
    metadata[{"ob.ai.module.zeta", "1.9"}] = PackageMetadata{};
    // The registries and the index are locals that end with SetUp, while the tests go on reading
    // the document, so it must not keep references into them.
    document = build_runtime_handoff_document(inventory, admissions, activations, &acquisitions,
                                              &metadata);
    // Replaces the build's current time, which would make the text differ on each run. The nine
    // digits of the second part appear in full as ".123456789".
    document.generated_at = {at("2026-03-02T00:00:00Z").seconds, 123456789};
  }
};

TEST_F(RenderedDocument, ByteForByte) {
  // Fractions are written in groups of three digits: .5 becomes ".500", one microsecond ".000001",
  // and zero is left out. Absent values appear as null instead of being dropped, an empty list is
  // "[  ]" with two spaces, and a blank line stands between assets but not after the last.
  EXPECT_EQ(
      *render_runtime_handoff_nix(document),
      "# auxiliary debug projection; canonical source of truth is world TOML\n"
      "# canonical consume path is AI Zorvane OS Nix wrapper over world TOML\n"
      "{\n"
      "  schemaVersion = \"zvpkg-runtime-handoff.v1\";\n"
      "  generatedAt = \"2026-03-02T00:00:00.123456789+00:00\";\n"
      "  assets = [\n"
      "    {\n"
      "      packageId = \"ob.ai.agent.q\";\n"
      "      version = \"2\";\n"
      "      kind = \"agent\";\n"
      "      packageDigest = \"sha256:q2\";\n"
      "      registeredAt = \"2026-03-01T09:30:00+00:00\";\n"
      "      acquisition = { acquireRef = \"registry.example/q:2\"; digest = \"sha256:oci\"; };\n"
      "      manifestSummary = null;\n"
      "      trustMaterial = { signatureCount = 0; attestationCount = 0; };\n"
      "      certification = { decision = \"admitted\"; decidedAt = "
      "\"2026-03-01T09:31:00.500+00:00\"; reason = \"said \\\"ok\\\"\\nthen\\tleft\\r\"; "
      "policyBasis = \"local-default\"; };\n"
      "      authorization = { authorizedAt = \"2026-03-01T09:32:00.000001+00:00\"; "
      "capabilityBindings = [  ]; resourceProfile = \"default\"; activationBasis = "
      "\"local-default\"; };\n"
      "      deploymentMetadata = { owner = \"team-\\${x}\"; channel = null; purpose = "
      "\"a $ b { c \\\\ \u00e9\u4e2d\"; };\n"
      "    }\n"
      "\n"
      "    {\n"
      "      packageId = \"ob.ai.module.zeta\";\n"
      "      version = \"1.10\";\n"
      "      kind = \"agent\";\n"
      "      packageDigest = \"sha256:zeta1.10\";\n"
      "      registeredAt = \"2026-03-01T09:30:00+00:00\";\n"
      "      acquisition = { acquireRef = \"registry.example/zeta:1.10\"; digest = null; };\n"
      "      manifestSummary = null;\n"
      "      trustMaterial = { signatureCount = 0; attestationCount = 0; };\n"
      "      certification = { decision = \"admitted\"; decidedAt = "
      "\"2026-03-01T09:31:00.500+00:00\"; reason = \"\"; policyBasis = \"local-default\"; };\n"
      "      authorization = { authorizedAt = \"2026-03-01T09:32:00.000001+00:00\"; "
      "capabilityBindings = [  ]; resourceProfile = \"default\"; activationBasis = "
      "\"local-default\"; };\n"
      "      deploymentMetadata = { owner = null; channel = null; purpose = null; };\n"
      "    }\n"
      "\n"
      "    {\n"
      "      packageId = \"ob.ai.module.zeta\";\n"
      "      version = \"1.9\";\n"
      "      kind = \"semantic-module\";\n"
      "      packageDigest = \"sha256:zeta1.9\";\n"
      "      registeredAt = \"2026-03-01T09:30:00+00:00\";\n"
      "      acquisition = { acquireRef = \"/srv/ob.ai.module.zeta.zvpkg\"; digest = "
      "\"sha256:zeta1.9\"; };\n"
      "      manifestSummary = { kind = \"semantic-module\"; capabilities = [ \"zeta.read\" "
      "\"zeta.write\" ]; realizationRequirements = { modelInterfaces = [ \"wasi:nn\" ]; "
      "modelClasses = [ \"small\" ]; backendFamilies = [  ]; }; refs = { payload = { mediaType "
      "= \"application/wasm\"; digest = \"sha256:p\"; size = 7; path = \"refs/payload.wasm\"; }; "
      "ontology = null; sbom = { mediaType = \"application/spdx+json\"; digest = \"sha256:s\"; "
      "size = 12; path = \"refs/sbom.spdx.json\"; }; provenance = null; nix = { mediaType = "
      "\"application/json\"; digest = \"sha256:n\"; size = 0; path = \"refs/nix.json\"; }; "
      "nativeBinaries = { mediaType = \"application/json\"; digest = \"sha256:b\"; size = 3; "
      "path = \"refs/native_binaries.json\"; }; skillAssets = null; }; };\n"
      "      trustMaterial = { signatureCount = 2; attestationCount = 1; };\n"
      "      certification = { decision = \"admitted\"; decidedAt = "
      "\"2026-03-01T09:31:00.500+00:00\"; reason = \"\"; policyBasis = \"local-default\"; };\n"
      "      authorization = { authorizedAt = \"2026-03-01T09:32:00.000001+00:00\"; "
      "capabilityBindings = [ \"zeta.read\" ]; resourceProfile = \"default\"; activationBasis = "
      "\"local-default\"; };\n"
      "      deploymentMetadata = { owner = null; channel = null; purpose = null; };\n"
      "    }\n"
      "  ];\n"
      "}\n");
}

TEST_F(RenderedDocument, NixReadsBackTheValuesThatWentIn) {
  const fs::path file = t.root / "runtime-handoff.nix";
  ASSERT_TRUE(write_runtime_handoff_nix_atomically(file, document));
  // Parsing comes before evaluation so that a syntax error is reported as such, with Nix's own
  // message, before any values are compared.
  auto parsed = support::testing::nix_parse(file);
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  auto evaluated = support::testing::nix_eval_json(file);
  ASSERT_EQ(evaluated.status, 0) << evaluated.err;
  const json::Value value = read_value(evaluated.out);

  EXPECT_EQ(value["schemaVersion"], "zvpkg-runtime-handoff.v1");
  EXPECT_EQ(value["generatedAt"], "2026-03-02T00:00:00.123456789+00:00");
  // An ASSERT, because the lines below index the three assets.
  ASSERT_EQ(value["assets"].size(), 3u);
  const json::Value& q = value["assets"][0];
  EXPECT_EQ(q["certification"]["reason"], "said \"ok\"\nthen\tleft\r");
  EXPECT_EQ(q["deploymentMetadata"], read_value(R"({"owner": "team-${x}", "channel": null,
                           "purpose": "a $ b { c \\ \u00e9\u4e2d"})"));
  EXPECT_EQ(q["authorization"]["capabilityBindings"], json::Value::array());
  EXPECT_EQ(value["assets"][1]["acquisition"],
            read_value(R"({"acquireRef": "registry.example/zeta:1.10", "digest": null})"));
  // The whole summary is compared, so an extra attribute fails as surely as a wrong or missing
  // one.
  EXPECT_EQ(value["assets"][2]["manifestSummary"], read_value(R"({
      "kind": "semantic-module", "capabilities": ["zeta.read", "zeta.write"],
      "realizationRequirements": {"modelInterfaces": ["wasi:nn"], "modelClasses": ["small"],
                                  "backendFamilies": []},
      "refs": {
        "payload": {"mediaType": "application/wasm", "digest": "sha256:p", "size": 7,
                    "path": "refs/payload.wasm"},
        "ontology": null,
        "sbom": {"mediaType": "application/spdx+json", "digest": "sha256:s", "size": 12,
                 "path": "refs/sbom.spdx.json"},
        "provenance": null,
        "nix": {"mediaType": "application/json", "digest": "sha256:n", "size": 0,
                "path": "refs/nix.json"},
        "nativeBinaries": {"mediaType": "application/json", "digest": "sha256:b", "size": 3,
                           "path": "refs/native_binaries.json"},
        "skillAssets": null}})"));
  EXPECT_EQ(value["assets"][2]["trustMaterial"],
            read_value(R"({"signatureCount": 2, "attestationCount": 1})"));
}

// A Nix string cannot hold NUL: Nix would read it only up to there. A value holding one, in
// any place of an asset, fails the rendering with its asset and attribute, and the write of
// such a document leaves nothing behind.
TEST_F(RenderedDocument, AValueHoldingNulIsRefused) {
  using namespace std::string_literals;
  // The s suffix keeps all 8 bytes. Built from a plain literal, the string would end at the NUL
  // and hold only "nul", and no case below would test anything.
  const std::string nul = "nul\0byte"s;
  // Pairs the attribute path expected in the error with a function that puts the NUL there. For a
  // list the path names the list, without an index.
  struct Case {
    std::string attribute;
    std::function<void(RuntimeHandoffAsset&)> plant;
  };
  const std::vector<Case> cases = {
      {"packageId", [&](RuntimeHandoffAsset& a) { a.package_id += nul; }},
      {"version", [&](RuntimeHandoffAsset& a) { a.version = nul; }},
      {"kind", [&](RuntimeHandoffAsset& a) { a.kind = nul; }},
      {"packageDigest", [&](RuntimeHandoffAsset& a) { a.package_digest = nul; }},
      {"acquisition.acquireRef", [&](RuntimeHandoffAsset& a) { a.acquisition.acquire_ref = nul; }},
      {"acquisition.digest", [&](RuntimeHandoffAsset& a) { a.acquisition.digest = nul; }},
      {"manifestSummary.capabilities",
       [&](RuntimeHandoffAsset& a) { a.manifest_summary->capabilities.push_back(nul); }},
      {"manifestSummary.realizationRequirements.backendFamilies",
       [&](RuntimeHandoffAsset& a) {
         // The bad value comes second, so checking just the first element of a list would not
         // pass.
         a.manifest_summary->realization_requirements->backend_families = {"ok", nul};
       }},
      {"manifestSummary.refs.payload.path",
       [&](RuntimeHandoffAsset& a) { a.manifest_summary->refs.payload.path = nul; }},
      {"manifestSummary.refs.nativeBinaries.mediaType",
       [&](RuntimeHandoffAsset& a) { a.manifest_summary->refs.native_binaries->media_type = nul; }},
      {"certification.reason", [&](RuntimeHandoffAsset& a) { a.certification.reason = nul; }},
      {"certification.policyBasis",
       [&](RuntimeHandoffAsset& a) { a.certification.policy_basis = nul; }},
      {"authorization.capabilityBindings",
       [&](RuntimeHandoffAsset& a) { a.authorization.capability_bindings = {nul}; }},
      {"authorization.resourceProfile",
       [&](RuntimeHandoffAsset& a) { a.authorization.resource_profile = nul; }},
      {"authorization.activationBasis",
       [&](RuntimeHandoffAsset& a) { a.authorization.activation_basis = nul; }},
      {"deploymentMetadata.owner",
       [&](RuntimeHandoffAsset& a) { a.deployment_metadata.owner = nul; }},
      {"deploymentMetadata.purpose",
       [&](RuntimeHandoffAsset& a) { a.deployment_metadata.purpose = nul; }},
  };
  // The cases dereference the manifest summary, its realization requirements and its native
  // binaries ref. Only zeta 1.9 has them, so stop here if the order has changed rather than
  // dereference an empty optional.
  ASSERT_EQ(document.assets[2].package_id, "ob.ai.module.zeta");
  ASSERT_EQ(document.assets[2].version, "1.9");
  // The directory "out" does not exist, and the writer creates missing directories. Its absence
  // after a refused write shows that rendering failed before the disk was touched.
  const fs::path file = t.root / "out/runtime-handoff.nix";
  for (const Case& c : cases) {
    // A fresh copy for each case, so that a NUL planted earlier cannot be the one reported.
    RuntimeHandoffDocument planted = document;
    c.plant(planted.assets[2]);
    auto rendered = render_runtime_handoff_nix(planted);
    ASSERT_FALSE(rendered) << c.attribute;
    EXPECT_EQ(rendered.error().kind, HandoffError::Kind::Nul);
    EXPECT_EQ(rendered.error().attribute, c.attribute);
    // The message shows the NUL as U+FFFD, and only the id and version can carry it there; the
    // offending value of other attributes is not printed. The escape takes exactly four hex
    // digits, so the "b" of "byte" is not drawn into it.
    const std::string id =
        c.attribute == "packageId" ? "ob.ai.module.zetanul\uFFFDbyte" : "ob.ai.module.zeta";
    const std::string version = c.attribute == "version" ? "nul\uFFFDbyte" : "1.9";
    EXPECT_EQ(rendered.error().message(),
              "runtime handoff cannot hold NUL: " + id + "@" + version + " " + c.attribute);
    auto written = write_runtime_handoff_nix_atomically(file, planted);
    ASSERT_FALSE(written) << c.attribute;
    EXPECT_EQ(written.error().message(), rendered.error().message());
    EXPECT_FALSE(fs::exists(t.root / "out")) << c.attribute << ": nothing is written";
  }
  // The first of several, in the order of the text.
  RuntimeHandoffDocument two = document;
  // The later asset is spoiled first, so the order of planting cannot explain the result: asset 0
  // comes earlier in the text, and its error is the one returned.
  two.assets[2].deployment_metadata.channel = nul;
  two.assets[0].certification.reason = nul;
  EXPECT_EQ(render_runtime_handoff_nix(two).error().message(),
            "runtime handoff cannot hold NUL: ob.ai.agent.q@2 certification.reason");
}

TEST(NixText, StringsAreEscapedSoThatNixReadsThemBack) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // Only a "$" directly before "{" is escaped, so "$${x}" gets its backslash before the second
  // "$". In "\\${x}", which is the text \${x}, the backslash is doubled and "${" is escaped on its
  // own, giving three backslashes in a row.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\\\"", R"("\\\"")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"carriage\rreturn", R"("carriage\rreturn")"},
      {"tab\there", R"("tab\there")"},
      {"${x}", R"("\${x}")"},
      {"$${x}", R"("$\${x}")"},
      {"${${", R"("\${\${")"},
      {"$ alone and { alone and }", R"("$ alone and { alone and }")"},
      {"trailing $", R"("trailing $")"},
      {"\\${x}", R"("\\\${x}")"},
      {"non-ASCII: \u00e9 \u4e2d \U0001F600", "\"non-ASCII: \u00e9 \u4e2d \U0001F600\""},
  };
  std::vector<std::string> texts;
  std::string list = "[";
  for (const Case& c : cases) {
    EXPECT_EQ(nix_string(c.text), c.literal) << c.text;
    texts.push_back(c.text);
    // Builds the expected list by hand next to the per-string checks. With no entries this pattern
    // would give "[ ]" with one space, whereas the renderer writes two, so the empty list has its
    // own check below.
    list += " " + c.literal;
  }
  list += " ]";
  EXPECT_EQ(render_string_list(texts), list);
  EXPECT_EQ(render_string_list({}), "[  ]");
  EXPECT_EQ(render_string_list({"one"}), R"([ "one" ])");

  support::testing::Tree t;
  // All the cases go through a single Nix evaluation. Comparing the values read back with the
  // inputs proves the escapes against Nix itself, not just against the literals written above.
  t.file("strings.nix", render_string_list(texts) + "\n");
  auto evaluated = support::testing::nix_eval_json(t.root / "strings.nix");
  ASSERT_EQ(evaluated.status, 0) << evaluated.err;
  auto read_back = json::read_document<std::vector<std::string>>(evaluated.out);
  ASSERT_TRUE(read_back) << evaluated.out;
  EXPECT_EQ(*read_back, texts);
}

TEST(NixText, RefDescriptorPutsTheSizeBeforeThePath) {
  // The size is the largest 64-bit unsigned value, 2^64 - 1; passing through a signed type would
  // print it as -1. The quote in the path shows that descriptor fields are escaped like other
  // strings.
  EXPECT_EQ(render_ref_descriptor({"text/plain", "sha256:ab", 18446744073709551615u, "refs/a\"b"}),
            R"({ mediaType = "text/plain"; digest = "sha256:ab"; size = 18446744073709551615; )"
            R"(path = "refs/a\"b"; })");
}

TEST(RuntimeHandoffPath, BesideTheInventory) {
  // A bare file name gives a bare result and a file in the root stays in the root. "/" and the
  // empty path have no file name to replace, and for them the result is in the current directory,
  // written with "./".
  const std::pair<const char*, const char*> cases[] = {
      {"/srv/pk/inventory.json", "/srv/pk/runtime-handoff.nix"},
      {"pk/inventory.json", "pk/runtime-handoff.nix"},
      {"inventory.json", "runtime-handoff.nix"},
      {"/inventory.json", "/runtime-handoff.nix"},
      {"/", "./runtime-handoff.nix"},
      {"", "./runtime-handoff.nix"},
  };
  for (const auto& [inventory, handoff] : cases) {
    EXPECT_EQ(default_runtime_handoff_path(inventory), handoff) << inventory;
  }
}

TEST(RuntimeHandoffWrite, ReplacesTheFileWholeAndLeavesNothingElse) {
  support::testing::Tree t;
  const RuntimeHandoffDocument document{{}, at("2026-03-02T00:00:00Z")};
  // The expected content comes from the renderer, so this test covers only how the file is put in
  // place; the text itself is checked above.
  const std::string text = *render_runtime_handoff_nix(document);

  // Missing directories are made.
  const fs::path nested = t.root / "a/b/runtime-handoff.nix";
  ASSERT_TRUE(write_runtime_handoff_nix_atomically(nested, document));
  EXPECT_EQ(support::files::read_file(nested).value(), text);

  // An old file is replaced; a link in its place is replaced too, not written through.
  t.file("out/runtime-handoff.nix", "old");
  t.file("elsewhere/precious", "keep");
  // The target is relative to "out", so the link really reaches the file in "elsewhere", and
  // writing through it would overwrite "keep".
  t.link("out/link.nix", "../elsewhere/precious");
  ASSERT_TRUE(write_runtime_handoff_nix_atomically(t.root / "out/runtime-handoff.nix", document));
  ASSERT_TRUE(write_runtime_handoff_nix_atomically(t.root / "out/link.nix", document));
  EXPECT_EQ(support::files::read_file(t.root / "out/runtime-handoff.nix").value(), text);
  EXPECT_EQ(support::files::read_file(t.root / "out/link.nix").value(), text);
  // is_symlink looks at the entry itself and does not follow it, so this tells a regular file from
  // a link that leads to the right text.
  EXPECT_FALSE(fs::is_symlink(t.root / "out/link.nix"));
  EXPECT_EQ(support::files::read_file(t.root / "elsewhere/precious").value(), "keep");
  // Exactly the two files written: a temporary file left beside them would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.root / "out"), fs::directory_iterator()), 2);

  // A failed write reports the system's error and leaves no temporary file.
  t.dir("taken/runtime-handoff.nix");
  auto taken = write_runtime_handoff_nix_atomically(t.root / "taken/runtime-handoff.nix", document);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, "Is a directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.root / "taken"), fs::directory_iterator()), 1);
  // Here a regular file stands where the parent directory should be, so the failure comes from the
  // path leading to the target and the system gives a different error.
  t.file("file", "");
  auto blocked =
      write_runtime_handoff_nix_atomically(t.root / "file/runtime-handoff.nix", document);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "Not a directory");
}

}  // namespace
