// zvpkg list and show run as a user runs them, on registries that the tests write.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "governed_fixture.hpp"
#include "support/testing/run_program.hpp"
#include "support/testing/tree.hpp"
#include "zorvane-core/package/acquire.hpp"

namespace {

namespace fs = std::filesystem;
using governed_test::ActivationRecord;
using governed_test::AdmissionDecision;
using governed_test::AdmissionRecord;
using governed_test::at;
using governed_test::authorization;
using governed_test::decision;
using governed_test::GovernanceMetadataSummary;
using governed_test::installed;
using governed_test::InstalledPackageRecord;
using governed_test::kDigest;
using governed_test::summary;
using support::testing::Ran;
using support::testing::RunOptions;
using zorvane_core::package::acquire::AcquisitionRegistry;

// At 47 characters this id overflows the 40-character ASSET ID column, so its rows show what a
// table does with a value that is too wide.
const std::string kLongId = "ob.ai.module.with.a.really.long.identifier.name";

// GoogleTest builds a new ListShow for each test, so each one starts with its own temporary tree
// and no registries. A test writes the records it needs with save or every_state, runs the real
// program through zvpkg, and compares status, output and errors exactly.
class ListShow : public ::testing::Test {
 protected:
  // Must stay declared before pk, because members are initialised in declaration order and pk is
  // built from t.root.
  support::testing::Tree t{"zvpkg-list"};
  // Only a path is formed here. AnEmptyPackageDirectory depends on that, since it checks that the
  // directory still does not exist after list has run.
  const fs::path pk = t.root / "pk";

  // A second call within one test replaces what the first one wrote, empty vectors included:
  // ListRefusesAnUnknownStateAndADamagedRegistryBeforePrinting calls it after every_state and then
  // expects a single row.
  void save(std::vector<InstalledPackageRecord> packages, std::vector<AdmissionRecord> admissions,
            std::vector<ActivationRecord> activations) const {
    governed_test::save(pk, std::move(packages), std::move(admissions), std::move(activations));
  }

  // One of every state, installed or not, with governance and without.
  void every_state() const {
    // The order of these pushes is the row order that the list tests expect, so a package moved
    // here must also move in the expected tables.
    std::vector<InstalledPackageRecord> packages;
    packages.push_back(installed("ob.ai.module.ledger", "1.0.0", {"ledger.read", "ledger.write"}));
    // back() means the package pushed just before, so each adjustment has to come ahead of the
    // next push_back.
    packages.back().manifest_summary =
        summary(GovernanceMetadataSummary{.package_role = "worker", .identity_scope = "tenant"});
    packages.push_back(installed("ob.ai.agent.clerk", "0.2.0", {"clerk.run"}));
    packages.back().kind = "agent";
    packages.push_back(installed("ob.ai.module.größe", "2.1.0", {}));
    // A manifest summary without governance data, as opposed to ledger, which has such data, and
    // clerk, which has no summary set here. The role, identity and workspace columns show "-" for
    // this package and for clerk alike.
    packages.back().manifest_summary = summary(std::nullopt);
    packages.push_back(installed("ob.ai.module.routing", "3.0.0", {"route.read", "route.write"}));
    // Only this package sets a workspace scope. Its "ä" takes two bytes but one column, so the row
    // lines up only if padding counts characters.
    packages.back().manifest_summary = summary(GovernanceMetadataSummary{
        .package_role = "router", .identity_scope = "workspace-local", .workspace_scope = "ws-ä"});
    packages.push_back(installed("ob.ai.module.denied", "1.0.0", {"denied.read"}));
    packages.push_back(installed("ob.ai.module.revoked", "1.0.0", {"revoked.read"}));
    packages.push_back(installed(kLongId, "10.20.30-beta", {"long.read"}));
    // The records are combined on purpose. Clerk is authorized with no admission decision and
    // still lists as authorized, while denied and revoked also have authorizations that must not
    // lift them to that state. Gone and refused have decisions but no installed package. Routing
    // is authorized for route.read only, although it offers route.write too.
    save(std::move(packages),
         {decision("ob.ai.module.größe", "2.1.0", AdmissionDecision::Admitted, ""),
          decision("ob.ai.module.routing", "3.0.0", AdmissionDecision::Admitted, "ok"),
          decision("ob.ai.module.denied", "1.0.0", AdmissionDecision::Denied, "failed review"),
          decision("ob.ai.module.revoked", "1.0.0", AdmissionDecision::Revoked, ""),
          decision("ob.ai.module.gone", "0.9.0", AdmissionDecision::Revoked, "license withdrawn"),
          decision("ob.ai.module.refused", "0.1.0", AdmissionDecision::Denied, "")},
         {authorization("ob.ai.agent.clerk", "0.2.0", {"clerk.run"}, "default"),
          authorization("ob.ai.module.routing", "3.0.0", {"route.read"}, "gpu-small"),
          authorization("ob.ai.module.denied", "1.0.0", {"denied.read"}, "default"),
          authorization("ob.ai.module.revoked", "1.0.0", {}, "default")});
  }

  // Runs the built program and returns its status and both output streams. Only the inventory path
  // is passed, so the other registries have to be found beside it, and the working directory is
  // the tree's root, so relative paths in args start there.
  Ran zvpkg(std::string command, std::vector<std::string> args) const {
    // The command and inventory go in front of the caller's arguments: {"--state", "denied"} with
    // "list" becomes list --inventory <pk>/inventory.json --state denied.
    args.insert(args.begin(), {command, "--inventory", (pk / "inventory.json").string()});
    return support::testing::run_program(ZV_BIN_DIR "/zvpkg", args, RunOptions{.cwd = t.root});
  }
};

// Each column but the last is padded to a fixed width plus one space: 40 for the id, 10 for the
// version, 20 for the kind, 16 for the role, 18 each for identity and workspace, and 12 for the
// state. The rows below spell out that padding, so a changed width means editing all of them.
constexpr std::string_view kAssetHeader =
    "ASSET ID                                 VERSION    KIND                 ROLE             "
    "IDENTITY           WORKSPACE          STATE        CAPABILITIES\n";
constexpr std::string_view kLedger =
    "ob.ai.module.ledger                      1.0.0      semantic-module      worker           "
    "tenant             -                  registered   ledger.read, ledger.write\n";
constexpr std::string_view kClerk =
    "ob.ai.agent.clerk                        0.2.0      agent                -                "
    "-                  -                  authorized   clerk.run\n";
// The id has 18 characters but 20 bytes, and 23 spaces follow to reach 41 columns. Padding by
// bytes would leave the row two columns short. The capability list is empty, so the line ends in
// the state's padding.
constexpr std::string_view kGrosse =
    "ob.ai.module.größe                       2.1.0      semantic-module      -                "
    "-                  -                  certified    \n";
// The last column holds what the package offers, route.read and route.write, and not the narrower
// set it is authorized for. That set appears in the table for --state authorized.
constexpr std::string_view kRouting =
    "ob.ai.module.routing                     3.0.0      semantic-module      router           "
    "workspace-local    ws-ä               authorized   route.read, route.write\n";
// A denied package that is installed appears as registered in the full table; the denial itself
// shows up under --state denied and in show.
constexpr std::string_view kDenied =
    "ob.ai.module.denied                      1.0.0      semantic-module      -                "
    "-                  -                  registered   denied.read\n";
constexpr std::string_view kRevoked =
    "ob.ai.module.revoked                     1.0.0      semantic-module      -                "
    "-                  -                  withdrawn    revoked.read\n";
// Wide values are neither cut nor wrapped. The id takes 47 characters and the version 13, each
// followed by a single space, and the later columns keep their own widths but start further right.
constexpr std::string_view kLong =
    "ob.ai.module.with.a.really.long.identifier.name 10.20.30-beta semantic-module      -       "
    "         -                  -                  registered   long.read\n";
// Nothing is installed under this id, so the row comes from the revocation alone. Kind and
// capabilities are "-", unlike an installed package with no capabilities, whose last column is
// blank.
constexpr std::string_view kGone =
    "ob.ai.module.gone                        0.9.0      -                    -                "
    "-                  -                  withdrawn    -\n";

// This table drops KIND and adds RESOURCE, 16 wide, before the capabilities. Both of those last
// columns come from the authorization record.
constexpr std::string_view kAuthorizedHeader =
    "ASSET ID                                 VERSION    ROLE             IDENTITY           "
    "WORKSPACE          STATE        RESOURCE         CAPABILITIES\n";
// Used for the withdrawn and denied tables. They are drawn from decisions, so they can name
// packages that are not installed.
constexpr std::string_view kDecisionHeader =
    "ASSET ID                                 VERSION    STATE        REASON\n";

// Joins a header and rows into one expected output. The views may point into temporary strings, as
// in the control character test, because those live until the full call expression ends and the
// result is a copy.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// With no registry files at all, list must succeed and say that there is nothing, rather than fail
// on a missing file.
TEST_F(ListShow, AnEmptyPackageDirectory) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Several words name the same state, and the message gives the main word instead of the one
  // typed: installed is reported as registered, admitted as certified, activated as authorized and
  // revoked as withdrawn.
  const Case cases[] = {
      {{}, "no assets registered\n"},
      {{"--state", "registered"}, "no assets with state: registered\n"},
      {{"--state", "installed"}, "no assets with state: registered\n"},
      {{"--state", "certified"}, "no assets with state: certified\n"},
      {{"--state", "admitted"}, "no assets with state: certified\n"},
      {{"--state", "authorized"}, "no assets with state: authorized\n"},
      {{"--state", "activated"}, "no assets with state: authorized\n"},
      {{"--state", "withdrawn"}, "no assets with state: withdrawn\n"},
      {{"--state", "revoked"}, "no assets with state: withdrawn\n"},
      {{"--state", "denied"}, "no assets with state: denied\n"},
  };
  for (const Case& c : cases) {
    Ran ran = zvpkg("list", c.args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    // Here args is either empty or a pair, so args[1] is the state word and labels the failing
    // case.
    EXPECT_EQ(ran.out, c.out) << (c.args.empty() ? "" : c.args[1]);
  }
  EXPECT_FALSE(fs::exists(pk)) << "list writes nothing";
}

// Checks each state word against the same set of records, so that a package landing in the wrong
// table shows up as an extra or missing row.
TEST_F(ListShow, EveryStateAndEveryStateWord) {
  every_state();
  // Installed packages come first in inventory order, then the revoked id that is not installed.
  // The refused id is absent: a denial without an installed package is listed only under --state
  // denied.
  const std::string all =
      cat({kAssetHeader, kLedger, kClerk, kGrosse, kRouting, kDenied, kRevoked, kLong, kGone});
  // Denied belongs here because its denial leaves the installed package registered, while revoked
  // does not because it counts as withdrawn.
  const std::string registered = cat({kAssetHeader, kLedger, kDenied, kLong});
  const std::string certified = cat({kAssetHeader, kGrosse});
  // Routing shows route.read alone, the capability bound by its authorization, whereas the full
  // table shows both that the package offers.
  const std::string authorized = cat(
      {kAuthorizedHeader,
       "ob.ai.agent.clerk                        0.2.0      -                -                  "
       "-                  authorized   default          clerk.run\n",
       "ob.ai.module.routing                     3.0.0      router           workspace-local    "
       "ws-ä               authorized   gpu-small        route.read\n"});
  // The first row has no reason, so it ends in the padding of the state column: "withdrawn" and
  // four spaces.
  const std::string withdrawn =
      cat({kDecisionHeader, "ob.ai.module.revoked                     1.0.0      withdrawn    \n",
           "ob.ai.module.gone                        0.9.0      withdrawn    license withdrawn\n"});
  const std::string denied =
      cat({kDecisionHeader,
           "ob.ai.module.denied                      1.0.0      denied       failed review\n",
           "ob.ai.module.refused                     0.1.0      denied       \n"});
  // out is a reference, so the expected strings above must outlive the cases.
  struct Case {
    std::vector<std::string> args;
    const std::string& out;
  };
  // The installed case passes the option and its value as one argument with "=", so both spellings
  // of the option are covered.
  const Case cases[] = {
      {{}, all},
      {{"--state", "registered"}, registered},
      {{"--state=installed"}, registered},
      {{"--state", "certified"}, certified},
      {{"--state", "admitted"}, certified},
      {{"--state", "authorized"}, authorized},
      {{"--state", "activated"}, authorized},
      {{"--state", "withdrawn"}, withdrawn},
      {{"--state", "revoked"}, withdrawn},
      {{"--state", "denied"}, denied},
  };
  for (const Case& c : cases) {
    Ran ran = zvpkg("list", c.args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    // back() rather than args[1], because the "--state=installed" case has just one argument.
    EXPECT_EQ(ran.out, c.out) << (c.args.empty() ? "" : c.args.back());
  }
}

// Both kinds of failure must leave standard output empty, so a script reading the table never
// receives part of one.
TEST_F(ListShow, ListRefusesAnUnknownStateAndADamagedRegistryBeforePrinting) {
  // The registries are filled so that a filter which was ignored, or matched loosely, would have
  // rows to print.
  every_state();
  // State words match exactly: a capital letter or a trailing space is enough to be refused, and
  // the error repeats the word unchanged.
  for (const char* word : {"Registered", "", "withdrawn "}) {
    Ran ran = zvpkg("list", {"--state", word});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, fmt::format("error: unknown asset state filter: {}\n", word));
  }
  // A revoked record alone, nothing installed.
  save({},
       {decision("ob.ai.module.gone", "0.9.0", AdmissionDecision::Revoked, "license withdrawn")},
       {});
  // One revocation is enough to get a table instead of "no assets registered".
  EXPECT_EQ(zvpkg("list", {}).out, cat({kAssetHeader, kGone}));

  // The array is closed by a brace, which is the 14th character and therefore the column in the
  // expected error. No state filter is given, so this also shows that the plain list reads the
  // authorizations before it prints the header.
  t.file("pk/authorization.json", "{\"records\": [}");
  Ran ran = zvpkg("list", {});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "error: json error: expected value at line 1 column 14\n");
}

TEST_F(ListShow, ListFindsTheAdmissionRegistryByItsOption) {
  every_state();
  // Once moved, the file is no longer beside the inventory, which list treats as having no
  // decisions. That is why the first run finds nothing denied.
  fs::rename(pk / "admission.json", t.root / "elsewhere.json");
  Ran moved = zvpkg("list", {"--state", "denied"});
  EXPECT_EQ(moved.out, "no assets with state: denied\n");
  // The path is relative and resolves against the tree's root, the working directory that zvpkg
  // sets.
  Ran named = zvpkg("list", {"--state", "denied", "--admission", "elsewhere.json"});
  EXPECT_EQ(named.status, 0) << named.err;
  // Comparing the header is enough to prove that denied records were found; the rows are checked
  // in EveryStateAndEveryStateWord.
  EXPECT_EQ(named.out.substr(0, kDecisionHeader.size()), kDecisionHeader);
}

// Compares two extremes whole: a package with each optional field set, and one with none, so that
// line order, padding and omitted lines are all fixed.
TEST_F(ListShow, ShowPrintsEveryBlock) {
  InstalledPackageRecord full =
      installed("ob.ai.module.routing", "3.0.0", {"route.read", "route.write"});
  // A time with milliseconds prints three decimals. The plain package's whole second prints none,
  // and the authorization's time prints six.
  full.installed_at = at("2026-03-01T09:30:00.125Z");
  full.signature_count = 2;
  full.attestation_count = 1;
  // Designated initialisers must follow the order in which the struct declares its members, so
  // these lines cannot be sorted freely.
  full.manifest_summary = summary(GovernanceMetadataSummary{.package_role = "router",
                                                            .identity_scope = "repo-local",
                                                            .workspace_scope = "ws-1",
                                                            .source_owner_repo = "org/routing",
                                                            .tenant_id = "t-1",
                                                            .repo_scope = "routing",
                                                            .overlay_of = {"a.b.c", "a.b.d"}});
  full.binary_path = "bin/route-helper";
  full.skills_dir = "skills/";
  save(
      {full, installed("ob.ai.module.plain", "1.0.0", {})},
      {decision("ob.ai.module.routing", "3.0.0", AdmissionDecision::Admitted, "reviewed")},
      {authorization("ob.ai.module.routing", "3.0.0", {"route.read", "route.write"}, "gpu-small")});
  // The save helper covers only the inventory, admissions and authorizations, so acquisitions are
  // written through their own registry class. They supply the acquire_ref and acquire_digest
  // lines.
  AcquisitionRegistry acquisitions;
  acquisitions.upsert("ob.ai.module.routing", "3.0.0", "registry.example/routing:3.0.0", kDigest);
  // Stops the test if the file cannot be written, since the comparison below would then fail for
  // an unrelated reason.
  ASSERT_TRUE(acquisitions.save(pk / "acquisition.json").has_value());

  Ran ran = zvpkg("show", {"ob.ai.module.routing"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  // Values start after a 14-character label and one space. A longer label such as
  // "identity_scope:" simply pushes its value along by what it needs.
  EXPECT_EQ(ran.out,
            "package_id:    ob.ai.module.routing\n"
            "version:       3.0.0\n"
            "kind:          semantic-module\n"
            "digest:        " +
                kDigest +
                "\n"
                "registered_at: 2026-03-01 09:30:00.125 UTC\n"
                "acquired_from: /srv/archives/ob.ai.module.routing.zvpkg\n"
                "asset_store:   /srv/pk/store/ob.ai.module.routing/3.0.0\n"
                "signatures:    2\n"
                "attestations:  1\n"
                "capabilities:  route.read, route.write\n"
                "package_role:  router\n"
                "identity_scope: repo-local\n"
                "workspace_scope: ws-1\n"
                "source_owner_repo: org/routing\n"
                "tenant_id:     t-1\n"
                "repo_scope:    routing\n"
                "overlay_of:    a.b.c, a.b.d\n"
                "binary:        bin/route-helper\n"
                "skills:        skills/\n"
                "acquire_ref:   registry.example/routing:3.0.0\n"
                "acquire_digest: " +
                kDigest +
                "\n"
                "certification: certified\n"
                "cert_reason:   reviewed\n"
                "certified_at:  2026-03-02 10:00:00 UTC\n"
                "cert_basis:    org-policy-7\n"
                "authorization: authorized\n"
                "auth_bindings: route.read, route.write\n"
                "auth_resource: gpu-small\n"
                "authorized_at: 2026-03-03 11:15:30.000250 UTC\n"
                "auth_basis:    operator\n");

  // Unset fields lose their whole line, but capabilities stays with an empty value, and
  // certification and authorization stay as "registered" and "-". Giving --version with the only
  // installed version must work as well.
  Ran bare = zvpkg("show", {"ob.ai.module.plain", "--version", "1.0.0"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out,
            "package_id:    ob.ai.module.plain\n"
            "version:       1.0.0\n"
            "kind:          semantic-module\n"
            "digest:        " +
                kDigest +
                "\n"
                "registered_at: 2026-03-01 09:30:00 UTC\n"
                "acquired_from: /srv/archives/ob.ai.module.plain.zvpkg\n"
                "asset_store:   /srv/pk/store/ob.ai.module.plain/1.0.0\n"
                "signatures:    0\n"
                "attestations:  0\n"
                "capabilities:  \n"
                "certification: registered\n"
                "authorization: -\n");
}

// Unlike the full list, show names a denial as such. An empty reason drops the cert_reason line
// instead of printing a bare label.
TEST_F(ListShow, ShowNamesDecisionsAndLeavesOutAnEmptyReason) {
  every_state();
  // The time and basis are the same in each case because none of the decisions in every_state
  // changes them.
  const std::string block_end =
      "certified_at:  2026-03-02 10:00:00 UTC\n"
      "cert_basis:    org-policy-7\n";
  struct Case {
    const char* id;
    std::string decision;
  };
  const Case cases[] = {
      {"ob.ai.module.größe", "certification: certified\n" + block_end},
      {"ob.ai.module.denied", "certification: denied\ncert_reason:   failed review\n" + block_end},
      {"ob.ai.module.revoked", "certification: withdrawn\n" + block_end},
  };
  for (const Case& c : cases) {
    Ran ran = zvpkg("show", {c.id});
    EXPECT_EQ(ran.status, 0) << ran.err;
    const std::size_t from = ran.out.find("certification: ");
    // Has to stop the test here, since substr throws when its start is npos.
    ASSERT_NE(from, std::string::npos) << ran.out;
    // The slice runs from the certification line up to the authorization line. If the latter were
    // missing, to would be npos and substr would take the rest of the output, so the comparison
    // fails instead of throwing.
    const std::size_t to = ran.out.find("authorization: ");
    EXPECT_EQ(ran.out.substr(from, to - from), c.decision) << c.id;
  }
}

TEST_F(ListShow, ShowFailures) {
  // Two versions under one id make a request without --version ambiguous, and show must list them
  // instead of choosing.
  save({installed("ob.ai.module.twice", "1.0.0", {}), installed("ob.ai.module.twice", "2.0.0", {})},
       {}, {});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Asking for a version that is not installed gives the same message as an unknown id, without
  // naming the version.
  const Case cases[] = {
      {{"ob.ai.module.twice"},
       "error: multiple versions installed for ob.ai.module.twice: 1.0.0, 2.0.0. Use --version "
       "to specify.\n"},
      {{"ob.ai.module.twice", "--version", "3.0.0"},
       "error: package not found: ob.ai.module.twice\n"},
      {{"ob.ai.module.none"}, "error: package not found: ob.ai.module.none\n"},
  };
  for (const Case& c : cases) {
    Ran ran = zvpkg("show", c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }

  // The inventory's lines are out before a damaged registry ends the command.
  t.file("pk/admission.json", "[");
  // The version is needed to get past the ambiguity error and reach the admission registry. Unlike
  // list, show has already printed the inventory part by then, so a caller has to check the exit
  // status and not just the output.
  Ran ran = zvpkg("show", {"ob.ai.module.twice", "--version", "2.0.0"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.out.ends_with("capabilities:  \n")) << ran.out;
  EXPECT_EQ(ran.err, "error: json error: EOF while parsing a list at line 1 column 1\n");
}

}  // namespace

namespace {

// Values from registry files reach the terminal with every control character replaced, so that
// none can move the cursor or forge a line; their columns stay aligned by characters.
TEST_F(ListShow, ControlCharactersInRegistryValuesAreReplaced) {
  // One replacement character stands for each control character, whether that took one byte or
  // two.
  const std::string r = "\uFFFD";
  // The line feed in the version would otherwise start a line reading "validation: passed", which
  // looks like the program's own output.
  InstalledPackageRecord odd = installed("ob.ai.module.odd", "1\nvalidation: passed", {"a\tb"});
  odd.kind = "agent\x1b[2J";
  odd.source_path = "/srv/\x07odd.zvpkg";
  odd.manifest_summary = summary(GovernanceMetadataSummary{.package_role = "ro\rle"});
  // The decision and authorization repeat the raw version, line feed included, so that they match
  // the package; replacement concerns only what is printed. The bytes C2 9B encode the single
  // control character U+009B, and the literal is split after them because a following "2" would be
  // read as part of the hex escape.
  save({odd},
       {decision("ob.ai.module.odd", "1\nvalidation: passed", AdmissionDecision::Denied,
                 "line one\nerror: forged \xC2\x9B"
                 "2J")},
       {authorization("ob.ai.module.odd", "1\nvalidation: passed", {"x\x7fy"}, "gpu\x1b]0;t\x07")});

  Ran all = zvpkg("list", {});
  EXPECT_EQ(all.status, 0) << all.err;
  // The version is 20 characters after replacement, too wide for its column, so one space follows.
  // The kind is 9 characters and gets 12 spaces, which holds only if the three-byte replacement
  // character counts as one.
  EXPECT_EQ(all.out, cat({kAssetHeader,
                          "ob.ai.module.odd                         1" + r +
                              "validation: passed agent" + r + "[2J            ro" + r +
                              "le            -                  -                  registered   a" +
                              r + "b\n"}));
  Ran denied = zvpkg("list", {"--state", "denied"});
  EXPECT_EQ(denied.out, cat({kDecisionHeader, "ob.ai.module.odd                         1" + r +
                                                  "validation: passed denied       line one" + r +
                                                  "error: forged " + r + "2J\n"}));

  Ran shown = zvpkg("show", {"ob.ai.module.odd"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // Looks for whole lines with their line feeds, so a value that was cut short or broken across
  // lines would not be found.
  for (const std::string& line :
       {"version:       1" + r + "validation: passed\n", "kind:          agent" + r + "[2J\n",
        "acquired_from: /srv/" + r + "odd.zvpkg\n", "package_role:  ro" + r + "le\n",
        "cert_reason:   line one" + r + "error: forged " + r + "2J\n",
        "auth_bindings: x" + r + "y\n", "auth_resource: gpu" + r + "]0;t" + r + "\n"}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << " in:\n" << shown.out;
  }
  // Line feeds only where the lines end.
  EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 20) << shown.out;
  // The line feed is left out of this set because the count above covers it. U+009B is covered by
  // the cert_reason line, as this search compares single bytes.
  EXPECT_EQ(shown.out.find_first_of("\x1b\x07\x7f\r\t"), std::string::npos);
}

}  // namespace
