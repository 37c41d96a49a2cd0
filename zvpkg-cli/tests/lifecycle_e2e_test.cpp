// zvpkg certify, authorize and render-nixos-handoff run as a user runs them, on registries that
// the tests write.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "governed_fixture.hpp"
#include "package_fixture.hpp"
#include "support/testing/run_program.hpp"
#include "support/testing/tree.hpp"
#include "zorvane-core/package/acquire.hpp"

namespace {

namespace fs = std::filesystem;
using governed_test::ActivationRegistry;
using governed_test::AdmissionDecision;
using governed_test::AdmissionRegistry;
using governed_test::at;
using governed_test::authorization;
using governed_test::decision;
using governed_test::installed;
using governed_test::InstalledPackageRecord;
using governed_test::kDigest;
using package_test::read_all;
using support::testing::Ran;
using support::testing::RunOptions;
using zorvane_core::package::acquire::AcquisitionRegistry;
using zorvane_core::package::inventory::ManifestSummary;

// Each test gets a scratch tree of its own and runs the built program inside it, so relative names
// such as "store" or "ledger.zvpkg" resolve there, while the registries live in pk/. A test seeds
// the registries through governed_test::save or through earlier commands. It then runs a command
// and compares its exit status, its output and the files left behind. Much of the output is
// compared byte for byte, so a changed message or column width has to be changed here too.
class Lifecycle : public ::testing::Test {
 protected:
  support::testing::Tree t{"zvpkg-lifecycle"};
  // Members are initialised in the order they are declared: pk is built from t.root and inventory
  // from pk, so the three have to stay in this order.
  const fs::path pk = t.root / "pk";
  const std::string inventory = (pk / "inventory.json").string();

  // Puts the command and the inventory option ahead of the given arguments: zvpkg("list", {}) runs
  // "zvpkg list --inventory <pk>/inventory.json". The other registries are not named, so the tests
  // also rely on the program looking for them beside the inventory.
  Ran zvpkg(std::string command, std::vector<std::string> args) const {
    args.insert(args.begin(), {command, "--inventory", inventory});
    return support::testing::run_program(ZV_BIN_DIR "/zvpkg", args, RunOptions{.cwd = t.root});
  }

  // Exit status 1, nothing on standard output and the one error line.
  static void expect_failure(const Ran& ran, std::string_view err) {
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, err);
  }

  // Takes a path because --admission can move this registry. A failed load is recorded as a test
  // failure and yields an empty registry, since GoogleTest's ASSERT macros cannot be used in a
  // function that returns a value.
  AdmissionRegistry admissions(const fs::path& path) const {
    auto loaded = AdmissionRegistry::load(path);
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(AdmissionRegistry());
  }
  // The path is fixed beside the inventory: even the test that moves the admission registry
  // expects this one to stay there.
  ActivationRegistry activations() const {
    auto loaded = ActivationRegistry::load(pk / "authorization.json");
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(ActivationRegistry());
  }
};

// Expected times are formatted from the saved records, because the program stamps them from the
// clock while the test runs.
std::string plain_time(support::time::Instant instant) {
  return support::time::format(instant, support::time::Style::Plain);
}

TEST_F(Lifecycle, RegisterCertifyAuthorizeThenListAndShow) {
  // The governance fields fill the ROLE and IDENTITY columns of list and three lines of show. No
  // workspace is given, so that column is expected to hold "-".
  package_test::PackageParts parts("ob.ai.module.ledger", "0.4.0");
  parts.manifest.governance = zvsdk_package::model::GovernanceMetadata{
      .package_role = "ledger", .identity_scope = "tenant", .tenant_id = "t-1"};
  parts.write(t.root / "ledger.zvpkg");
  Ran registered = zvpkg("register", {"ledger.zvpkg", "--store-dir", "store"});
  EXPECT_EQ(registered.status, 0) << registered.err;
  EXPECT_EQ(registered.err, "");
  EXPECT_EQ(registered.out,
            "registered: ob.ai.module.ledger@0.4.0\n"
            "package-lifecycle-state: registered\n"
            "inventory: " +
                inventory +
                "\n"
                "store: store\n"
                "runtime-execution: not performed\n");
  EXPECT_TRUE(fs::is_regular_file(t.root / "store/ob.ai.module.ledger/0.4.0/package.json"));
  // Register touches the inventory alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(pk), fs::directory_iterator()), 1);
  // Together with the count of one above, this proves that the single entry in pk/ is the
  // inventory.
  EXPECT_TRUE(fs::exists(pk / "inventory.json"));
  // Only apply refreshes the handoff file.
  t.file("pk/runtime-handoff.nix", "# old\n");

  const std::string table_head =
      "ASSET ID                                 VERSION    KIND                 ROLE             "
      "IDENTITY           WORKSPACE          STATE        CAPABILITIES\n";
  // Stops just before the STATE column, so that one prefix serves all three states. Each caller
  // adds the state padded to 13 characters: "registered" takes three spaces, "certified" four.
  const std::string row_start =
      "ob.ai.module.ledger                      0.4.0      semantic-module      ledger           "
      "tenant             -                  ";
  EXPECT_EQ(zvpkg("list", {}).out, table_head + row_start + "registered   demo.read, demo.write\n");

  // The empty reason has to be accepted as a value given for the option. Only the status is
  // checked here; the printed report has a test of its own.
  EXPECT_EQ(zvpkg("certify", {"ob.ai.module.ledger", "--version", "0.4.0", "--policy-basis",
                              "org-policy", "--reason", ""})
                .status,
            0);
  EXPECT_EQ(zvpkg("list", {"--state", "certified"}).out,
            table_head + row_start + "certified    demo.read, demo.write\n");
  // Binds one of the package's two capabilities. The list below still shows both, as its column
  // gives the package's scope, while show reports the single binding under auth_bindings.
  EXPECT_EQ(zvpkg("authorize",
                  {"ob.ai.module.ledger", "--version", "0.4.0", "--capability", "demo.write"})
                .status,
            0);
  EXPECT_EQ(zvpkg("list", {}).out, table_head + row_start + "authorized   demo.read, demo.write\n");
  // Neither certify nor authorize may rewrite the file, so its placeholder text must survive both.
  EXPECT_EQ(read_all(pk / "runtime-handoff.nix"), "# old\n");

  auto loaded = zorvane_core::package::inventory::PackageInventory::load(pk / "inventory.json");
  ASSERT_TRUE(loaded.has_value());
  const InstalledPackageRecord& record = loaded->packages().at(0);
  // Copied by value on purpose: the registry that admissions() returns is a temporary, gone at the
  // end of the statement, and a reference into it would dangle. The next line copies for the same
  // reason.
  const auto certified = admissions(pk / "admission.json").records().at(0);
  const auto authorized = activations().records().at(0);
  // No version is given, which is enough while only one version of the package is installed.
  Ran shown = zvpkg("show", {"ob.ai.module.ledger"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The digest is computed from the archive on disk, independently of the inventory. The resource
  // "default" and the basis "local-default" are what authorize records when no option names them.
  EXPECT_EQ(shown.out,
            "package_id:    ob.ai.module.ledger\n"
            "version:       0.4.0\n"
            "kind:          semantic-module\n"
            "digest:        " +
                package_test::digest_of(read_all(t.root / "ledger.zvpkg")) +
                "\n"
                "registered_at: " +
                plain_time(record.installed_at) +
                "\n"
                "acquired_from: ledger.zvpkg\n"
                "asset_store:   store/ob.ai.module.ledger/0.4.0\n"
                "signatures:    0\n"
                "attestations:  0\n"
                "capabilities:  demo.read, demo.write\n"
                "package_role:  ledger\n"
                "identity_scope: tenant\n"
                "tenant_id:     t-1\n"
                "certification: certified\n"
                "certified_at:  " +
                plain_time(certified.decided_at) +
                "\n"
                "cert_basis:    org-policy\n"
                "authorization: authorized\n"
                "auth_bindings: demo.write\n"
                "auth_resource: default\n"
                "authorized_at: " +
                plain_time(authorized.activated_at) +
                "\n"
                "auth_basis:    local-default\n");
}

// The first registration has to succeed, as it supplies both the package that the duplicate case
// collides with and the inventory content that every failure must preserve.
TEST_F(Lifecycle, RegisterFailures) {
  package_test::PackageParts good;
  good.write(t.root / "good.zvpkg");
  ASSERT_EQ(zvpkg("register", {"good.zvpkg", "--store-dir", "store"}).status, 0);
  // Raw bytes are kept rather than loaded records, so that even a rewrite with equal records but a
  // different layout would be noticed.
  const std::string kept = read_all(pk / "inventory.json");
  // Has the same default identity as the package already installed, yet the error expected is
  // about metadata. Validation must therefore come before the check for a duplicate.
  package_test::PackageParts no_nix;
  no_nix.refs.erase("nix.json");
  no_nix.write(t.root / "no-nix.zvpkg");
  struct Case {
    std::string file;
    std::string err;
  };
  const Case cases[] = {
      {"good.zvpkg",
       "error: inventory error: package already installed: ob.ai.module.demo v1.0.0\n"},
      {"no-nix.zvpkg",
       "error: metadata validation failed: package must include a Nix metadata ref\n"},
      {"missing.zvpkg", "error: io error: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    Ran ran = zvpkg("register", {c.file, "--store-dir", "store"});
    expect_failure(ran, c.err);
    EXPECT_EQ(read_all(pk / "inventory.json"), kept);
  }
}

// Starts from a denied decision for the same package and version. Certifying must replace it: one
// record remains afterwards, now admitted, with the new reason and basis.
TEST_F(Lifecycle, CertifyRecordsTheOperatorsDecision) {
  governed_test::save(pk, {installed("ob.ai.module.ledger", "1.0.0", {"ledger.read"})},
                      {decision("ob.ai.module.ledger", "1.0.0", AdmissionDecision::Denied, "no")},
                      {});
  // Taken before the run, so that the decision's time can be shown to come from this run and not
  // from the seeded record.
  const auto before = support::time::now();
  Ran ran = zvpkg("certify", {"ob.ai.module.ledger", "--version", "1.0.0", "--policy-basis",
                              "org-policy-9", "--reason", "reviewed by ops"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out,
            "certified: ob.ai.module.ledger@1.0.0\n"
            "package-lifecycle-state: certified\n"
            "policy-basis: org-policy-9\n"
            "admission: " +
                (pk / "admission.json").string() +
                "\n"
                "runtime-execution: not performed\n");
  const auto records = admissions(pk / "admission.json").records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].decision, AdmissionDecision::Admitted);
  EXPECT_EQ(records[0].reason, "reviewed by ops");
  EXPECT_EQ(records[0].policy_basis, "org-policy-9");
  // The command line carries no digest, so the program has to take it from what is already
  // recorded for the package.
  EXPECT_EQ(records[0].package_digest, kDigest);
  EXPECT_GE(records[0].decided_at, before);
  EXPECT_FALSE(fs::exists(pk / "runtime-handoff.nix"));

  // An empty reason is a reason; --admission moves the registry.
  Ran moved = zvpkg("certify", {"ob.ai.module.ledger", "--version", "1.0.0", "--policy-basis", "p",
                                "--reason", "", "--admission", "other/admission.json"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out,
            "certified: ob.ai.module.ledger@1.0.0\n"
            "package-lifecycle-state: certified\n"
            "policy-basis: p\n"
            "admission: other/admission.json\n"
            "runtime-execution: not performed\n");
  // The relative path resolves against the scratch directory, and certify has to create other/
  // itself, since the test never does.
  EXPECT_EQ(admissions(t.root / "other/admission.json").records().at(0).reason, "");
}

TEST_F(Lifecycle, CertifyFailuresLeaveTheRegistryAsItWas) {
  governed_test::save(pk, {installed("ob.ai.module.ledger", "1.0.0", {})}, {}, {});
  const std::string kept = read_all(pk / "admission.json");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The second case has a known id with a version that is not installed: both must match for a
  // package to be found, although the message names the id alone.
  const Case cases[] = {
      {{"ob.ai.module.absent", "--version", "1.0.0"},
       "error: inventory error: package not found: ob.ai.module.absent\n"},
      {{"ob.ai.module.ledger", "--version", "2.0.0"},
       "error: inventory error: package not found: ob.ai.module.ledger\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--policy-basis", "p", "--reason", "r"});
    Ran ran = zvpkg("certify", args);
    expect_failure(ran, c.err);
    EXPECT_EQ(read_all(pk / "admission.json"), kept);
  }
  // A registry that cannot be read, and one that cannot be saved: nothing is printed.
  t.dir("a-directory");
  // A directory can be opened for reading but not read, which gives a read error that does not
  // depend on file permissions and so also occurs when the tests run as root.
  Ran unreadable = zvpkg("certify", {"ob.ai.module.ledger", "--version", "1.0.0", "--policy-basis",
                                     "p", "--reason", "r", "--admission", "a-directory"});
  expect_failure(unreadable, "error: io error: Is a directory\n");
  // Calls run_program directly because the zvpkg() helper sets only the working directory. The
  // file size limit of 100 is too small for a registry with one record, so loading the absent
  // registry succeeds and the save fails.
  Ran full = support::testing::run_program(
      ZV_BIN_DIR "/zvpkg",
      {"certify", "ob.ai.module.ledger", "--inventory", inventory, "--version", "1.0.0",
       "--policy-basis", "p", "--reason", "r", "--admission", "new/admission.json"},
      RunOptions{.cwd = t.root, .file_size_limit = 100});
  expect_failure(full, "error: io error: File too large\n");
  // A save that fails must not leave a truncated registry under the final name, where a later
  // command would try to load it.
  EXPECT_FALSE(fs::exists(t.root / "new/admission.json"));
}

TEST_F(Lifecycle, AuthorizeBindsEveryCapabilityOrTheOnesGiven) {
  governed_test::save(
      pk, {installed("ob.ai.module.ledger", "1.0.0", {"ledger.read", "ledger.write", "ledger.x"})},
      {decision("ob.ai.module.ledger", "1.0.0", AdmissionDecision::Admitted, "")}, {});
  // Both runs print this same block. It does not mention the bindings or the resource profile, so
  // those are checked in the saved registry.
  const std::string block =
      "authorized: ob.ai.module.ledger@1.0.0\n"
      "package-lifecycle-state: authorized\n"
      "package-side authorization: ready\n"
      "authorization-registry: " +
      (pk / "authorization.json").string() +
      "\n"
      "runtime-execution: not performed\n";
  // With no --capability option, every capability in the package's scope is bound, in the order of
  // the scope.
  Ran all = zvpkg("authorize", {"ob.ai.module.ledger", "--version", "1.0.0"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(all.out, block);
  auto records = activations().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].capability_bindings,
            (std::vector<std::string>{"ledger.read", "ledger.write", "ledger.x"}));
  EXPECT_EQ(records[0].resource_profile, "default");
  EXPECT_EQ(records[0].activation_basis, "local-default");

  Ran two =
      zvpkg("authorize", {"ob.ai.module.ledger", "--version", "1.0.0", "--capability", "ledger.x",
                          "--capability", "ledger.read", "--resource-profile", "gpu-small"});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out, block);
  records = activations().records();
  ASSERT_EQ(records.size(), 1u) << "authorizing again replaces the record";
  // Bindings keep the order of the command line: ledger.x comes first here, although the scope
  // lists ledger.read before it.
  EXPECT_EQ(records[0].capability_bindings, (std::vector<std::string>{"ledger.x", "ledger.read"}));
  EXPECT_EQ(records[0].resource_profile, "gpu-small");
  EXPECT_FALSE(fs::exists(pk / "runtime-handoff.nix"));
}

// One package is admitted, one has a revoked decision and one has no decision at all. The last two
// must be refused with the same message.
TEST_F(Lifecycle, AuthorizeFailures) {
  governed_test::save(pk,
                      {installed("ob.ai.module.ledger", "1.0.0", {"ledger.read"}),
                       installed("ob.ai.module.revoked", "1.0.0", {"r"}),
                       installed("ob.ai.module.bare", "1.0.0", {"b"})},
                      {decision("ob.ai.module.ledger", "1.0.0", AdmissionDecision::Admitted, ""),
                       decision("ob.ai.module.revoked", "1.0.0", AdmissionDecision::Revoked, "")},
                      {});
  const std::string kept = read_all(pk / "authorization.json");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The last case asks for one capability inside the scope and one outside it. The whole request
  // is refused, so the valid ledger.read must not be saved on its own.
  const Case cases[] = {
      {{"ob.ai.module.absent", "--version", "1.0.0"},
       "error: inventory error: package not found: ob.ai.module.absent\n"},
      {{"ob.ai.module.revoked", "--version", "1.0.0"},
       "error: activation error: package not admitted: ob.ai.module.revoked v1.0.0\n"},
      {{"ob.ai.module.bare", "--version", "1.0.0"},
       "error: activation error: package not admitted: ob.ai.module.bare v1.0.0\n"},
      {{"ob.ai.module.ledger", "--version", "1.0.0", "--capability", "ledger.read", "--capability",
        "ledger.admin"},
       "error: activation error: capability binding not in package scope: ledger.admin\n"},
  };
  for (const Case& c : cases) {
    Ran ran = zvpkg("authorize", c.args);
    expect_failure(ran, c.err);
    EXPECT_EQ(read_all(pk / "authorization.json"), kept);
  }
  // --admission moves the admission registry only: the authorization registry stays beside the
  // inventory.
  fs::rename(pk / "admission.json", t.root / "moved.json");
  // With admission.json gone from pk/, this can succeed only if the decision is read from the path
  // given by the option.
  Ran moved = zvpkg("authorize", {"ob.ai.module.ledger", "--version", "1.0.0", "--admission",
                                  (t.root / "moved.json").string()});
  EXPECT_EQ(moved.status, 0) << moved.err;
  // The failures above saved nothing, so the one record found in pk/ comes from the run just made.
  EXPECT_EQ(activations().records().size(), 1u);
}

// The document with its time stamp taken out, once it has been checked.
std::string without_generated_at(const std::string& text) {
  // Accepts a UTC time with no fraction or with 3, 6 or 9 digits: "09:30:00.500+00:00" matches,
  // "09:30:00.5+00:00" does not. Being static, the expression is compiled once.
  static const std::regex stamp(
      R"(  generatedAt = "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00";\n)");
  std::smatch found;
  // Without a match the failure is recorded and the text is returned unchanged, so the caller's
  // comparison fails as well and shows the whole document.
  EXPECT_TRUE(std::regex_search(text, found, stamp)) << text;
  return found.empty() ? text
                       : std::string(found.prefix()) + "  generatedAt = <now>;\n" +
                             std::string(found.suffix());
}

// The generatedAt line must stay identical to the one that without_generated_at() puts in,
// including its two leading spaces.
constexpr std::string_view kHead =
    "# auxiliary debug projection; canonical source of truth is world TOML\n"
    "# canonical consume path is AI Zorvane OS Nix wrapper over world TOML\n"
    "{\n"
    "  schemaVersion = \"zvpkg-runtime-handoff.v1\";\n"
    "  generatedAt = <now>;\n"
    "  assets = [\n";
// Directly after kHead this makes the complete document for an empty list of assets.
constexpr std::string_view kFoot = "  ];\n}\n";

// Nothing creates pk/ here: absent registries count as empty and rendering succeeds. Being a read,
// it must not create the directory either.
TEST_F(Lifecycle, RenderAnEmptyPackageDirectory) {
  Ran ran = zvpkg("render-nixos-handoff", {});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(without_generated_at(ran.out), std::string(kHead) + std::string(kFoot));
  EXPECT_FALSE(fs::exists(pk));
}

TEST_F(Lifecycle, RenderTwoVersionsOfOnePackage) {
  // This version carries the optional data: a fractional time, a signature, a manifest summary and
  // an acquisition record. Version 1.9 has none of these, so the two entries cover both the filled
  // and the plain forms.
  InstalledPackageRecord newer = installed("ob.ai.module.ledger", "1.10", {"ledger.read"});
  newer.installed_at = at("2026-03-01T09:30:00.5Z");
  newer.signature_count = 1;
  ManifestSummary summary;
  summary.kind = "semantic-module";
  summary.capabilities = {"ledger.read"};
  // Only the payload reference is set; the other references are expected as null, not left out.
  summary.refs.payload = {"application/json", kDigest, 2, "refs/payload.json"};
  newer.manifest_summary = summary;
  // Version 2.0 is admitted but has no authorization, so it must not appear in the document. The
  // expected text puts 1.10 before 1.9, the reverse of the order saved here.
  governed_test::save(
      pk,
      {installed("ob.ai.module.ledger", "1.9", {"ledger.read"}), newer,
       installed("ob.ai.module.ledger", "2.0", {"ledger.read"})},
      {decision("ob.ai.module.ledger", "1.9", AdmissionDecision::Admitted, ""),
       decision("ob.ai.module.ledger", "1.10", AdmissionDecision::Admitted, "says \"ok\" ${x}"),
       decision("ob.ai.module.ledger", "2.0", AdmissionDecision::Admitted, "")},
      {authorization("ob.ai.module.ledger", "1.9", {}, "default"),
       authorization("ob.ai.module.ledger", "1.10", {"ledger.read"}, "gpu-small")});
  // Only 1.10 gets an acquisition record. For 1.9 the document is expected to fall back on the
  // source path and digest held in the inventory.
  AcquisitionRegistry acquisitions;
  acquisitions.upsert("ob.ai.module.ledger", "1.10", "registry.example/ledger:1.10", kDigest);
  ASSERT_TRUE(acquisitions.save(pk / "acquisition.json").has_value());

  const std::string digest = "\"" + kDigest + "\"";
  // In a Nix string a bare quote would end the text and ${x} would be evaluated, so the reason
  // must come out with both escaped. Time fractions are written in groups of three digits: none
  // for a whole second, .500 for half a second and .000250 for 250 microseconds.
  const std::string expected =
      std::string(kHead) +
      "    {\n"
      "      packageId = \"ob.ai.module.ledger\";\n"
      "      version = \"1.10\";\n"
      "      kind = \"semantic-module\";\n"
      "      packageDigest = " +
      digest +
      ";\n"
      "      registeredAt = \"2026-03-01T09:30:00.500+00:00\";\n"
      "      acquisition = { acquireRef = \"registry.example/ledger:1.10\"; digest = " +
      digest +
      "; };\n"
      "      manifestSummary = { kind = \"semantic-module\"; capabilities = [ \"ledger.read\" ]; "
      "realizationRequirements = null; refs = { payload = { mediaType = \"application/json\"; "
      "digest = " +
      digest +
      "; size = 2; path = \"refs/payload.json\"; }; ontology = null; "
      "sbom = null; provenance = null; nix = null; nativeBinaries = null; skillAssets = null; "
      "}; };\n"
      "      trustMaterial = { signatureCount = 1; attestationCount = 0; };\n"
      "      certification = { decision = \"admitted\"; decidedAt = "
      "\"2026-03-02T10:00:00+00:00\"; reason = \"says \\\"ok\\\" \\${x}\"; policyBasis = "
      "\"org-policy-7\"; };\n"
      "      authorization = { authorizedAt = \"2026-03-03T11:15:30.000250+00:00\"; "
      "capabilityBindings = [ \"ledger.read\" ]; resourceProfile = \"gpu-small\"; "
      "activationBasis = \"operator\"; };\n"
      "      deploymentMetadata = { owner = null; channel = null; purpose = null; };\n"
      "    }\n"
      "\n"
      "    {\n"
      "      packageId = \"ob.ai.module.ledger\";\n"
      "      version = \"1.9\";\n"
      "      kind = \"semantic-module\";\n"
      "      packageDigest = " +
      digest +
      ";\n"
      "      registeredAt = \"2026-03-01T09:30:00+00:00\";\n"
      "      acquisition = { acquireRef = \"/srv/archives/ob.ai.module.ledger.zvpkg\"; digest = " +
      digest +
      "; };\n"
      "      manifestSummary = null;\n"
      "      trustMaterial = { signatureCount = 0; attestationCount = 0; };\n"
      "      certification = { decision = \"admitted\"; decidedAt = "
      "\"2026-03-02T10:00:00+00:00\"; reason = \"\"; policyBasis = \"org-policy-7\"; };\n"
      "      authorization = { authorizedAt = \"2026-03-03T11:15:30.000250+00:00\"; "
      "capabilityBindings = [  ]; resourceProfile = \"default\"; activationBasis = "
      "\"operator\"; };\n"
      "      deploymentMetadata = { owner = null; channel = null; purpose = null; };\n"
      "    }\n" +
      std::string(kFoot);

  Ran ran = zvpkg("render-nixos-handoff", {});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(without_generated_at(ran.out), expected);

  // To a file in directories still to be made, printing nothing.
  Ran written = zvpkg("render-nixos-handoff", {"--output", "out/nix/handoff.nix"});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(written.err, "");
  EXPECT_EQ(without_generated_at(read_all(t.root / "out/nix/handoff.nix")), expected);
  EXPECT_EQ(fs::directory_iterator(t.root / "out/nix")->path().filename(), "handoff.nix");
  // Giving --output must not also write the file at its usual place beside the inventory.
  EXPECT_FALSE(fs::exists(pk / "runtime-handoff.nix"));
}

TEST_F(Lifecycle, RenderFailures) {
  t.file("a-file", "");
  t.dir("a-directory");
  struct Case {
    std::string output;
    std::string err;
  };
  // The first target is itself a directory; the second has a regular file where its parent
  // directory should be, so that directory cannot be made.
  const Case cases[] = {
      {"a-directory", "error: failed to write runtime handoff: Is a directory\n"},
      {"a-file/handoff.nix", "error: failed to write runtime handoff: Not a directory\n"},
  };
  for (const Case& c : cases) {
    Ran ran = zvpkg("render-nixos-handoff", {"--output", c.output});
    expect_failure(ran, c.err);
  }
  // Valid JSON without the required field. A registry that is absent counts as empty, but one that
  // is present and damaged must stop the command, here at column 2, the closing brace.
  t.file("pk/acquisition.json", "{}");
  Ran damaged = zvpkg("render-nixos-handoff", {});
  expect_failure(damaged, "error: json error: missing field `records` at line 1 column 2\n");
  // Without this removal the runs below would stop at the same JSON error and never reach the NUL
  // check.
  fs::remove(pk / "acquisition.json");

  // A hand-edited registry holding NUL: no Nix string can hold it, so nothing is printed or
  // written.
  using namespace std::string_literals;
  // The s suffix makes the reason a std::string of all 8 characters. As a plain literal it would
  // be cut at the NUL to "nul", and the case would test nothing.
  governed_test::save(
      pk, {installed("ob.ai.module.nul", "1.0.0", {"nul.read"})},
      {decision("ob.ai.module.nul", "1.0.0", AdmissionDecision::Admitted, "nul\0byte"s)},
      {authorization("ob.ai.module.nul", "1.0.0", {"nul.read"}, "default")});
  // The message names the package, its version and the field, so that an operator can find the
  // entry to correct.
  const std::string refused =
      "error: failed to write runtime handoff: runtime handoff cannot hold NUL: "
      "ob.ai.module.nul@1.0.0 certification.reason\n";
  expect_failure(zvpkg("render-nixos-handoff", {}), refused);
  expect_failure(zvpkg("render-nixos-handoff", {"--output", "out/handoff.nix"}), refused);
  // The refusal has to come before any output directory is made, so out/ must not exist even after
  // the run with --output.
  EXPECT_FALSE(fs::exists(t.root / "out"));
}

}  // namespace
