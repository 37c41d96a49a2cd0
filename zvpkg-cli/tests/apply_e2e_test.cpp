// zvpkg apply run as a user runs it: worlds from empty registries to every desired state, applied
// again, withdrawn, failing in the middle, and the confirmation answered through a pipe.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apply_fixture.hpp"
#include "support/testing/nix.hpp"
#include "support/time.hpp"

namespace {

using namespace apply_test;
using zorvane_core::package::admission::AdmissionDecision;
using zorvane_core::package::inventory::InstalledPackageRecord;

// Expected at the head of a plan that fetches from an OCI reference. When the package is already
// there, the plan comes without it.
constexpr std::string_view kOrasWarning =
    "  ! OCI acquisition runs via oras; authenticate with `oras login` before apply.\n";
// The last line of an apply that went through; cancelled and failed runs end without it.
constexpr std::string_view kConsumeLine =
    "canonical world-to-Nix consume path: AI Zorvane OS Nix wrapper over world TOML\n";

// The handoff writes its times in this style, so a time from a registry can be compared with it as
// text.
std::string timestamp(support::time::Instant instant) {
  return support::time::format(instant, support::time::Style::NumericOffset);
}

// The refs of a test archive as the handoff renders them.
std::string rendered_refs() {
  auto ref = [](const model::RefDescriptor& d) {
    return fmt::format("{{ mediaType = \"{}\"; digest = \"{}\"; size = {}; path = \"{}\"; }}",
                       d.media_type, d.digest, d.size, d.path);
  };
  // A default PackageParts stands for both keeper and search, so their archives must keep its
  // refs. The four optional refs are dereferenced unchecked and have to be present there.
  const model::PackageRefs refs = package_test::PackageParts().manifest.refs;
  return fmt::format(
      "{{ payload = {}; ontology = {}; sbom = {}; provenance = {}; nix = {}; nativeBinaries = "
      "null; skillAssets = null; }}",
      ref(refs.payload), ref(*refs.ontology), ref(*refs.sbom), ref(*refs.provenance),
      ref(*refs.nix));
}

// The handoff's generatedAt, which only the file itself knows.
std::string generated_at(const std::string& handoff) {
  const std::string key = "  generatedAt = \"";
  const std::size_t at = handoff.find(key);
  // Without the key the result is empty, and the comparison in expect_handoff then fails with a
  // readable difference.
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return handoff.substr(from, handoff.find('"', from) - from);
}

// ApplyWorld brings the directories, the registries and the call of the program; this fixture adds
// four archives and the texts expected for them. Tests that need a fresh world for each case
// create further ApplyWorld objects, because SetUp runs once per test.
class Apply : public ::testing::Test, public ApplyWorld {
 protected:
  // Four packages, one per path to a desired state: a plain file, a file with its digest, an
  // OCI artifact through oras, and a file again with deployment metadata that needs escaping.
  std::string ledger, notes, keeper, search;  // archive paths
  std::string notes_digest, keeper_digest;
  // serve_oci ties this reference to the keeper archive, so that oras has something to pull.
  const std::string keeper_ref = "registry.example/agents/keeper:2.1.0";

  void SetUp() override {
    ledger = archive_path("ledger.zvpkg").string();
    notes = archive_path("notes.zvpkg").string();
    keeper = archive_path("served/keeper.zvpkg").string();
    search = archive_path("search.zvpkg").string();
    fs::create_directories(archive_path("served"));
    write_archive(ledger, "ob.ai.module.ledger", "1.0.0");
    // The digest is kept for notes and keeper because their entries name it; the entries of ledger
    // and search go without one.
    notes_digest = write_archive(notes, "ob.ai.module.notes", "1.0.0");
    keeper_digest = write_archive(keeper, "ob.ai.agent.keeper", "2.1.0", model::PackageKind::Agent,
                                  {"ledger.read", "notes.write", "agent.run"});
    write_archive(search, "ob.ai.module.search", "0.9.0");
    serve_oci({{keeper_ref, keeper}});
  }

  // The entries' order is the order of the actions and records that the tests spell out. Only
  // search can be given another state, so that a second world differs in one package. Its metadata
  // holds quotes, a "${" and a newline, the characters that a Nix string must escape, and has no
  // channel.
  std::string every_state(std::string_view search_state = "authorized") const {
    return entry("ob.ai.module.ledger", "1.0.0", "registered", from_file(ledger)) +
           entry("ob.ai.module.notes", "1.0.0", "certified", from_file(notes, notes_digest)) +
           entry("ob.ai.agent.keeper", "2.1.0", "authorized", from_oci(keeper_ref, keeper_digest),
                 "{ owner = \"ops\", channel = \"stable\", purpose = \"bookkeeping\" }") +
           entry("ob.ai.module.search", "0.9.0", search_state, from_file(search),
                 "{ owner = \"ops \\\"core\\\"\", purpose = \"${not} interpolated\\n\" }");
  }

  // Follows the actions of every successful apply, also when the plan was empty, because the
  // handoff is refreshed then too.
  std::string closing() const {
    return fmt::format("refreshed auxiliary runtime handoff debug artifact: {}\n{}",
                       handoff_path.string(), kConsumeLine);
  }

  // The handoff expected for the records on disk: keeper and search, or keeper alone.
  std::string expected_handoff(const std::string& generated, bool with_search) const {
    // The registries are read back from disk, so digests and times come from the records that the
    // run wrote, while layout and names are fixed here.
    const PackageInventory inv = inventory();
    const AdmissionRegistry adm = admissions();
    const ActivationRegistry act = activations();
    // Renders one asset. kind and capabilities each go in twice, as the package's own and again in
    // the manifest summary or the authorization, so the handoff must agree with itself. Doubled
    // braces are fmt's way to write a single one.
    auto block = [&](std::string_view id, std::string_view version, std::string_view kind,
                     std::string_view acquisition, std::string_view capabilities,
                     std::string_view metadata) {
      // The first star takes the pointer out of the lookup's result and the second follows it, so
      // the package has to be in the inventory.
      const InstalledPackageRecord& r = **inv.find(id, version);
      return fmt::format(
          "    {{\n"
          "      packageId = \"{}\";\n"
          "      version = \"{}\";\n"
          "      kind = \"{}\";\n"
          "      packageDigest = \"{}\";\n"
          "      registeredAt = \"{}\";\n"
          "      acquisition = {};\n"
          "      manifestSummary = {{ kind = \"{}\"; capabilities = {}; realizationRequirements = "
          "null; refs = {}; }};\n"
          "      trustMaterial = {{ signatureCount = 0; attestationCount = 0; }};\n"
          "      certification = {{ decision = \"admitted\"; decidedAt = \"{}\"; reason = \"\"; "
          "policyBasis = \"local-default\"; }};\n"
          "      authorization = {{ authorizedAt = \"{}\"; capabilityBindings = {}; "
          "resourceProfile = \"default\"; activationBasis = \"local-default\"; }};\n"
          "      deploymentMetadata = {};\n"
          "    }}\n",
          id, version, kind, r.package_digest, timestamp(r.installed_at), acquisition, kind,
          capabilities, rendered_refs(), timestamp(adm.require(id, version).value()->decided_at),
          timestamp(act.require(id, version).value()->activated_at), capabilities, metadata);
    };
    // Assets are expected for authorized packages only: ledger stops at registered and notes at
    // certified, so neither has a block.
    std::string assets =
        block("ob.ai.agent.keeper", "2.1.0", "agent",
              fmt::format("{{ acquireRef = \"{}\"; digest = \"{}\"; }}", keeper_ref, keeper_digest),
              "[ \"ledger.read\" \"notes.write\" \"agent.run\" ]",
              "{ owner = \"ops\"; channel = \"stable\"; purpose = \"bookkeeping\"; }");
    if (with_search) {
      // The two values that the world leaves out, digest and channel, become null. In the purpose
      // a backslash stands before "${", without which Nix would try to interpolate "not".
      assets += "\n" + block("ob.ai.module.search", "0.9.0", "semantic-module",
                             fmt::format("{{ acquireRef = \"{}\"; digest = null; }}", search),
                             "[ \"demo.read\" \"demo.write\" ]",
                             "{ owner = \"ops \\\"core\\\"\"; channel = null; purpose = "
                             "\"\\${not} interpolated\\n\"; }");
    }
    return fmt::format(
        "# auxiliary debug projection; canonical source of truth is world TOML\n"
        "# canonical consume path is AI Zorvane OS Nix wrapper over world TOML\n"
        "{{\n"
        "  schemaVersion = \"zvpkg-runtime-handoff.v1\";\n"
        "  generatedAt = \"{}\";\n"
        "  assets = [\n"
        "{}"
        "  ];\n"
        "}}\n",
        generated, assets);
  }

  // The handoff on disk is the expected one and a Nix expression.
  void expect_handoff(bool with_search) const {
    // generatedAt is taken from the file and put into the expected text, so the comparison covers
    // everything except that one time.
    const std::string text = read(handoff_path);
    EXPECT_EQ(text, expected_handoff(generated_at(text), with_search));
    // Equal text does not yet show that the text is Nix; the parser does.
    Ran parsed = support::testing::nix_parse(handoff_path);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
  }
};

TEST_F(Apply, FromEmptyRegistriesToEveryDesiredState) {
  world(every_state());
  // Taken before the run, so that decided_at can be shown to come from it.
  const support::time::Instant before = support::time::now();
  Ran ran = apply();
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  // Each state includes the steps of the ones before it: 2 actions for ledger, 3 for notes and 4
  // each for keeper and search, which makes the 13 of the plan line.
  const std::vector<std::string> actions = {
      "fetch ob.ai.module.ledger v1.0.0",    "register ob.ai.module.ledger v1.0.0",
      "fetch ob.ai.module.notes v1.0.0",     "register ob.ai.module.notes v1.0.0",
      "certify ob.ai.module.notes v1.0.0",   "fetch ob.ai.agent.keeper v2.1.0",
      "register ob.ai.agent.keeper v2.1.0",  "certify ob.ai.agent.keeper v2.1.0",
      "authorize ob.ai.agent.keeper v2.1.0", "fetch ob.ai.module.search v0.9.0",
      "register ob.ai.module.search v0.9.0", "certify ob.ai.module.search v0.9.0",
      "authorize ob.ai.module.search v0.9.0"};
  // Plan lines and executing lines are built from the same list, so the run must also keep the
  // planned order.
  std::string expected(kOrasWarning);
  for (const std::string& action : actions) {
    const std::size_t space = action.find(' ');
    // The verb is padded to ten columns, so "fetch" is followed by five spaces and then the
    // separating one, and the package names line up.
    expected += fmt::format("  + {:<10} {}\n", action.substr(0, space), action.substr(space + 1));
  }
  expected += "\nPlan: 13 to add, 0 to remove, 0 unchanged.\n";
  for (const std::string& action : actions) expected += "executing " + action + "\n";
  EXPECT_EQ(ran.out, expected + closing());

  // The store and the four registries.
  const PackageInventory inv = inventory();
  ASSERT_EQ(inv.packages().size(), 4u);
  for (const InstalledPackageRecord& r : inv.packages()) {
    EXPECT_EQ(r.store_path, (pk / "store" / r.package_id / r.version).string());
    EXPECT_TRUE(fs::is_regular_file(fs::path(r.store_path) / "package.json")) << r.store_path;
  }
  const auto acquisitions_on_disk = acquisitions().records();
  // ASSERT and not EXPECT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(acquisitions_on_disk.size(), 4u);
  EXPECT_EQ(acquisitions_on_disk[0].acquire_ref, ledger);
  // The ledger entry names no digest, and the record keeps it that way instead of storing a
  // computed one.
  EXPECT_EQ(acquisitions_on_disk[0].digest, std::nullopt);
  EXPECT_EQ(acquisitions_on_disk[1].digest, notes_digest);
  EXPECT_EQ(acquisitions_on_disk[2].acquire_ref, keeper_ref);
  EXPECT_EQ(acquisitions_on_disk[2].digest, keeper_digest);
  EXPECT_TRUE(acquisitions_on_disk[2].fetched_at.ends_with("+00:00"));
  const auto admitted = admissions().records();
  // Three of the four: ledger was only to be registered and gets no admission.
  ASSERT_EQ(admitted.size(), 3u);
  for (const auto& record : admitted) {
    EXPECT_EQ(record.decision, AdmissionDecision::Admitted);
    EXPECT_EQ(record.reason, "");
    EXPECT_EQ(record.policy_basis, "local-default");
    // An admission holds for certain bytes, so its digest has to be the one in the inventory.
    EXPECT_EQ(record.package_digest,
              (*inv.find(record.package_id, record.version))->package_digest);
    EXPECT_GE(record.decided_at, before);
  }
  const auto authorized = activations().records();
  ASSERT_EQ(authorized.size(), 2u);
  EXPECT_EQ(authorized[0].package_id, "ob.ai.agent.keeper");
  // The bindings are the capabilities given to the archive in SetUp, in the same order.
  EXPECT_EQ(authorized[0].capability_bindings,
            (std::vector<std::string>{"ledger.read", "notes.write", "agent.run"}));
  EXPECT_EQ(authorized[0].resource_profile, "default");
  EXPECT_EQ(authorized[0].activation_basis, "local-default");
  // Only the beginning is compared, since the end of the temporary directory's name is not known
  // here.
  EXPECT_TRUE(read(oras_log).starts_with(
      fmt::format("pull {} -o {}/.oras-pull-", keeper_ref, (pk / "acquire-cache").string())))
      << read(oras_log);
  // The cache names files by the bare hex digits; substr(7) cuts off the seven characters of
  // "sha256:".
  EXPECT_TRUE(
      fs::is_regular_file(pk / "acquire-cache/sha256" / (keeper_digest.substr(7) + ".zvpkg")));

  expect_handoff(true);
  // Evaluation proves the escaping: Nix has to give back the quotes, the literal "${not}" and the
  // newline, seen here in JSON form.
  Ran evaluated = support::testing::nix_eval_json(handoff_path);
  ASSERT_EQ(evaluated.status, 0) << evaluated.err;
  EXPECT_NE(evaluated.out.find(R"("owner":"ops \"core\"")"), std::string::npos) << evaluated.out;
  EXPECT_NE(evaluated.out.find(R"("purpose":"${not} interpolated\n")"), std::string::npos)
      << evaluated.out;
}

TEST_F(Apply, AppliedAgainThePlanIsEmptyAndTheHandoffIsRewritten) {
  world(every_state());
  ASSERT_EQ(apply().status, 0);
  const std::string first = read(handoff_path);
  struct stat before {};
  ::stat(handoff_path.c_str(), &before);
  ::unlink(oras_log.c_str());

  // No --yes: an empty plan asks nothing.
  Ran again = apply({});
  // A run that asked would have ended as cancelled or printed the prompt, which the exact output
  // below rules out.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, "\nPlan: 0 to add, 0 to remove, 4 unchanged.\n" + closing());
  struct stat after {};
  ::stat(handoff_path.c_str(), &after);
  // Another inode shows that a new file took the place of the old one, which was not written over.
  // The time compared next shows that the content is new as well.
  EXPECT_NE(after.st_ino, before.st_ino) << "the handoff is written anew";
  EXPECT_NE(generated_at(read(handoff_path)), generated_at(first));
  expect_handoff(true);
  // The log was deleted before this run, so a pull would have brought it back.
  EXPECT_FALSE(fs::exists(oras_log)) << "nothing is pulled again";
  EXPECT_EQ(inventory().packages().size(), 4u);
}

TEST_F(Apply, AWithdrawnPackageLosesEveryTrace) {
  world(every_state());
  ASSERT_EQ(apply().status, 0);
  // Remembered now, because the record that holds the path is gone after the withdraw.
  const std::string store_path = (*inventory().find("ob.ai.module.search", "0.9.0"))->store_path;
  // Without this, the later check that the directory is gone could pass for one that never
  // existed.
  ASSERT_TRUE(fs::is_directory(store_path));

  // The other three entries stay as they were and count as unchanged.
  world(every_state("withdrawn"));
  Ran ran = apply();
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "  - withdraw   ob.ai.module.search v0.9.0\n\n"
            "Plan: 0 to add, 1 to remove, 3 unchanged.\n"
            "executing withdraw ob.ai.module.search v0.9.0\n" +
                closing());
  // The withdraw has to clear four places: the store directory, the inventory, the admissions and
  // the activations.
  EXPECT_FALSE(fs::exists(store_path));
  EXPECT_FALSE(inventory().find("ob.ai.module.search", "0.9.0"));
  EXPECT_FALSE(admissions().find("ob.ai.module.search", "0.9.0"));
  EXPECT_FALSE(activations().find("ob.ai.module.search", "0.9.0"));
  EXPECT_EQ(inventory().packages().size(), 3u);
  expect_handoff(false);

  // Withdrawn again: nothing is left to do.
  Ran again = apply();
  // A withdrawn package that is already gone counts as unchanged, which makes 4 although only
  // three are installed.
  EXPECT_EQ(again.out, "\nPlan: 0 to add, 0 to remove, 4 unchanged.\n" + closing());
}

TEST_F(Apply, AWithdrawnPackageThatIsOnlyAdmittedTouchesNoStore) {
  // A denied admission alone, with no inventory record, is enough for the plan to have something
  // to remove.
  AdmissionRegistry only({{"ob.ai.module.gone", "1", "sha256:x", AdmissionDecision::Denied, "no",
                           support::time::now(), "local-default"}});
  ASSERT_TRUE(only.save(pk / "admission.json"));
  // Lies where the package would be stored, but no inventory record points to it.
  t.file("pk/store/ob.ai.module.gone/1/package.json", "{}");
  // "absent" leads to the same withdraw action as "withdrawn" in the test above.
  world(entry("ob.ai.module.gone", "1", "absent"));
  Ran ran = apply();
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "  - withdraw   ob.ai.module.gone v1\n\nPlan: 0 to add, 1 to remove, 0 unchanged.\n"
            "executing withdraw ob.ai.module.gone v1\n" +
                closing());
  // The test never wrote this file: the withdraw saves the authorizations even though there was
  // none to remove.
  EXPECT_EQ(read(pk / "authorization.json"), "{\n  \"records\": []\n}");
  EXPECT_EQ(read(pk / "admission.json"), "{\n  \"records\": []\n}");
  // Without an inventory record the withdraw leaves the store alone, so the file placed above is
  // still there.
  EXPECT_TRUE(fs::exists(pk / "store/ob.ai.module.gone/1/package.json"));
}

// A lookup that fails for another reason than "not found" does not pass for a package that is
// gone: the withdraw fails, and the package stays where it is.
TEST_F(Apply, AWithdrawThatCannotTellWhichRecordToRemoveFails) {
  world(entry("ob.ai.module.ledger", "1.0.0", "certified", from_file(ledger)));
  ASSERT_EQ(apply().status, 0);
  const std::string handoff = read(handoff_path);
  InstalledPackageRecord record = inventory().packages()[0];
  // The same record twice makes the lookup ambiguous: both entries match the id and version 1.0.0,
  // so naming the version does not settle it.
  ASSERT_TRUE(PackageInventory({record, record}).save(inventory_path));
  world(entry("ob.ai.module.ledger", "1.0.0", "withdrawn"));
  Ran ran = apply();
  EXPECT_EQ(ran.status, 1);
  // The two periods after "specify" are the end of the lookup's message and the separator that
  // apply puts before "completed".
  EXPECT_EQ(ran.err,
            "error: apply failed on withdraw ob.ai.module.ledger v1.0.0: multiple versions "
            "installed for ob.ai.module.ledger: 1.0.0, 1.0.0. Use --version to specify.. "
            "completed: none\n");
  // Neither copy of the record was removed, and the store directory is checked next for the same
  // reason.
  EXPECT_EQ(inventory().packages().size(), 2u);
  EXPECT_TRUE(fs::is_directory(record.store_path));
  EXPECT_FALSE(admissions().find("ob.ai.module.ledger", "1.0.0")) << "removed before the lookup";
  EXPECT_EQ(read(handoff_path), handoff) << "not refreshed after a failure";
}

TEST_F(Apply, AFailingActionStopsTheRunAndKeepsWhatWasDone) {
  world(every_state());
  ASSERT_EQ(apply().status, 0);
  // A known text in the handoff's place makes any rewrite by the failing run visible.
  t.file("pk/runtime-handoff.nix", "earlier handoff\n");

  // A new package whose file no longer matches its digest, after one that goes through.
  const fs::path fresh = archive_path("fresh.zvpkg");
  const fs::path broken = archive_path("broken.zvpkg");
  write_archive(fresh, "ob.ai.module.fresh", "1");
  // The digest belongs to the first content. The next line writes the archive again as another
  // kind of package, so the file no longer matches it.
  const std::string wanted = write_archive(broken, "ob.ai.module.broken", "1");
  write_archive(broken, "ob.ai.module.broken", "1", model::PackageKind::Agent);
  // Computed from the file as it now is, because the error message names both digests.
  const std::string actual = support::digest::file_sha256_digest(broken).value();
  // Three packages join the four settled ones: fresh goes through, broken fails at its fetch, and
  // later must never be started. They add 3, 4 and 2 actions, the 9 in the plan line. That later
  // points to the archive of fresh does not matter, as the run ends before it.
  world(every_state() + entry("ob.ai.module.fresh", "1", "certified", from_file(fresh)) +
        entry("ob.ai.module.broken", "1", "authorized", from_file(broken, wanted)) +
        entry("ob.ai.module.later", "1", "registered", from_file(fresh)));
  Ran ran = apply();
  EXPECT_EQ(ran.status, 1);
  // All nine actions are planned, but the executing lines end with the fourth, the fetch that
  // fails.
  EXPECT_EQ(ran.out,
            "  + fetch      ob.ai.module.fresh v1\n"
            "  + register   ob.ai.module.fresh v1\n"
            "  + certify    ob.ai.module.fresh v1\n"
            "  + fetch      ob.ai.module.broken v1\n"
            "  + register   ob.ai.module.broken v1\n"
            "  + certify    ob.ai.module.broken v1\n"
            "  + authorize  ob.ai.module.broken v1\n"
            "  + fetch      ob.ai.module.later v1\n"
            "  + register   ob.ai.module.later v1\n"
            "\n"
            "Plan: 9 to add, 0 to remove, 4 unchanged.\n"
            "executing fetch ob.ai.module.fresh v1\n"
            "executing register ob.ai.module.fresh v1\n"
            "executing certify ob.ai.module.fresh v1\n"
            "executing fetch ob.ai.module.broken v1\n");
  EXPECT_EQ(ran.err, fmt::format("error: apply failed on fetch ob.ai.module.broken v1: digest "
                                 "mismatch for {}: expected {}, got {}. completed: fetch "
                                 "ob.ai.module.fresh v1, register ob.ai.module.fresh v1, certify "
                                 "ob.ai.module.fresh v1\n",
                                 broken.string(), wanted, actual));
  // Nothing is rolled back: the three finished steps of fresh stay in their registries.
  EXPECT_TRUE(inventory().find("ob.ai.module.fresh", "1"));
  EXPECT_TRUE(admissions().find("ob.ai.module.fresh", "1"));
  EXPECT_TRUE(acquisitions().find("ob.ai.module.fresh", "1"));
  EXPECT_FALSE(inventory().find("ob.ai.module.broken", std::nullopt));
  EXPECT_FALSE(inventory().find("ob.ai.module.later", std::nullopt));
  EXPECT_EQ(read(handoff_path), "earlier handoff\n");
}

TEST_F(Apply, FailuresOfEachKindOfAction) {
  const std::string good = archive_path("good.zvpkg").string();
  const std::string digest =
      write_archive(good, "ob.ai.module.good", "1", model::PackageKind::SemanticModule, {"a.read"});
  // Has the right form but is not the digest of the good archive, so the comparison is what fails.
  const std::string other_digest = "sha256:" + std::string(64, '0');
  const fs::path invalid = archive_path("invalid.zvpkg");
  // With false as the last argument the file can still be fetched, but register refuses it as a
  // package.
  write_archive(invalid, "ob.ai.module.bad", "1", model::PackageKind::SemanticModule, {"a.read"},
                false);
  struct Case {
    const char* name;
    std::string world;
    std::string error;  // after "error: apply failed on "
  };
  // Two cases fail in a fetch and two in a register. The "completed" part tells them apart: "none"
  // when the first action fails, the fetch when the register after it does.
  const Case cases[] = {
      {"the first fetch",
       entry("ob.ai.module.good", "1", "registered", from_file(good, other_digest)),
       fmt::format("fetch ob.ai.module.good v1: digest mismatch for {}: expected {}, got {}. "
                   "completed: none\n",
                   good, other_digest, digest)},
      {"an OCI reference oras does not serve",
       entry("ob.ai.module.none", "1", "registered",
             from_oci("registry.example/none:1", other_digest)),
       "fetch ob.ai.module.none v1: oras pull failed for registry.example/none:1: not found: "
       "registry.example/none:1. completed: none\n"},
      {"a register of an archive that is not a valid package",
       entry("ob.ai.module.bad", "1", "registered", from_file(invalid)),
       "register ob.ai.module.bad v1: package validation failed: "},
      {"an archive whose id differs from the entry's",
       entry("ob.ai.module.other", "1", "certified", from_file(good)),
       fmt::format("register ob.ai.module.other v1: io error: archive {} holds "
                   "ob.ai.module.good@1, not ob.ai.module.other@1. completed: fetch "
                   "ob.ai.module.other v1\n",
                   good)},
  };
  for (const Case& c : cases) {
    // A world of its own for each case, so that no store or registry left by one can change the
    // outcome of the next.
    ApplyWorld w("zvpkg-apply-case");
    // With nothing served, oras finds no reference, which the second case relies on.
    w.serve_oci({});
    w.t.file("world.toml", c.world);
    Ran ran = w.apply();
    EXPECT_EQ(ran.status, 1) << c.name;
    // Compared as a prefix, so the validation case need not repeat the validator's whole text.
    EXPECT_TRUE(ran.err.starts_with("error: apply failed on " + c.error)) << c.name << ran.err;
    // The first newline is also the last character, so the error is exactly one line.
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << c.name << ": " << ran.err;
    EXPECT_FALSE(fs::exists(w.handoff_path)) << c.name;
  }
}

// The plan of a world that registers the ledger module, and the question after it.
constexpr std::string_view kLedgerPlanAndPrompt =
    "  + fetch      ob.ai.module.ledger v1.0.0\n"
    "  + register   ob.ai.module.ledger v1.0.0\n"
    "\n"
    "Plan: 2 to add, 0 to remove, 0 unchanged.\n"
    "Apply this plan? [y/N]: ";

TEST_F(Apply, TheConfirmationAnsweredThroughAPipe) {
  const std::string world_text =
      entry("ob.ai.module.ledger", "1.0.0", "registered", from_file(ledger));
  const std::string planned(kLedgerPlanAndPrompt);
  struct Case {
    // std::nullopt gives the program the null device as its input instead of a pipe.
    std::optional<std::string> input;
    bool yes;
  };
  // Accepted are "y" and "yes" in upper or lower case, once the white space around them is cut.
  // "yeah" and "y es" show that neither a prefix nor split letters will do, and "y\ny\n" that only
  // the first line is the answer.
  const Case cases[] = {
      {"y\n", true},         {"Y\n", true},
      {"yes\n", true},       {" YES \n", true},
      {"\tyEs\r\n", true},   {"\u3000y\u00a0\n", true},  // Unicode white space around it
      {"y", true},                                       // the end of input ends the line
      {"no\n", false},       {"n\n", false},
      {"\n", false},         {"", false},  // the end of input at once
      {std::nullopt, false}, {"yeah\n", false},
      {"y es\n", false},     {"y\ny\n", true},
  };
  for (const Case& c : cases) {
    ApplyWorld w("zvpkg-apply-prompt");
    w.t.file("world.toml", world_text);
    // Taken after world.toml is written, so that a refusal can be shown to change no file at all.
    const auto before = w.files();
    Ran ran = w.apply({}, c.input);
    const std::string shown = c.input.value_or("<null device>");
    // Saying no is not an error: a cancelled run ends with status 0 too.
    EXPECT_EQ(ran.status, 0) << shown << ": " << ran.err;
    EXPECT_EQ(ran.err, "") << shown;
    if (c.yes) {
      // The prompt ends without a newline and a piped answer is not echoed, so the first executing
      // line continues the prompt's line.
      EXPECT_EQ(ran.out, planned +
                             "executing fetch ob.ai.module.ledger v1.0.0\n"
                             "executing register ob.ai.module.ledger v1.0.0\n" +
                             fmt::format("refreshed auxiliary runtime handoff debug artifact: {}\n",
                                         w.handoff_path.string()) +
                             std::string(kConsumeLine))
          << shown;
      EXPECT_EQ(w.inventory().packages().size(), 1u) << shown;
    } else {
      EXPECT_EQ(ran.out, planned + "apply cancelled\n") << shown;
      EXPECT_EQ(w.files(), before) << shown << ": nothing written";
    }
  }

  // An answer that is not UTF-8 cannot be read.
  world(world_text);
  // The byte 0xff never occurs in UTF-8. The run fails instead of taking the answer for a no.
  Ran unreadable = apply({}, "\xffy\n");
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out, planned);
  EXPECT_EQ(unreadable.err, "error: stream did not contain valid UTF-8\n");
  // The package directory does not even exist yet, so nothing is created before the question is
  // answered.
  EXPECT_FALSE(fs::exists(pk));

  // --yes reads nothing: a "no" waiting on the input does not stop it.
  Ran yes = apply({"--yes"}, "n\n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  // The waiting "n" would have cancelled the run, so both the missing question and the installed
  // package show that it was not read.
  EXPECT_EQ(yes.out.find("Apply this plan?"), std::string::npos);
  EXPECT_EQ(inventory().packages().size(), 1u);
}

// Only the end of the input reads as the empty answer: an input that cannot be read (a
// directory, a closed descriptor) fails the run with the system's text, and nothing is done.
TEST_F(Apply, AnAnswerThatCannotBeReadFailsTheRun) {
  world(entry("ob.ai.module.ledger", "1.0.0", "registered", from_file(ledger)));
  const std::string planned(kLedgerPlanAndPrompt);
  // Shell redirections: the first makes the root directory the standard input, which opens but
  // cannot be read, and the second closes the descriptor.
  const std::pair<const char*, const char*> cases[] = {
      {"< /", "error: Is a directory\n"},
      {"<&-", "error: Bad file descriptor\n"},
  };
  const auto before = files();
  for (const auto& [redirect, err] : cases) {
    // Goes through bash because these inputs need a shell to set them up. exec replaces the shell,
    // so status and output are the program's own. --yes is left out, or the answer would never be
    // read.
    Ran ran = support::testing::run_program(
        "bash",
        {"-c", fmt::format("exec '{}' apply --world '{}' --inventory '{}' --store-dir '{}' {}",
                           ZV_BIN_DIR "/zvpkg", (t.root / "world.toml").string(),
                           inventory_path.string(), (pk / "store").string(), redirect)},
        RunOptions{.cwd = t.root, .env = environment()});
    EXPECT_EQ(ran.status, 1) << redirect << ": " << ran.err;
    // The plan and the question are already out when reading fails, but no action has started.
    EXPECT_EQ(ran.out, planned) << redirect;
    EXPECT_EQ(ran.err, err) << redirect;
    EXPECT_EQ(files(), before) << redirect << ": nothing written";
  }
}

TEST_F(Apply, ErrorsBeforeThePlanAndAHandoffThatCannotBeWritten) {
  world(entry("ob.ai.module.ledger", "1.0.0", "registered", from_file(ledger)));
  // A damaged acquisition registry stops apply before the plan, while plan does not read it.
  t.file("pk/acquisition.json", "{}");
  Ran damaged = apply();
  EXPECT_EQ(damaged.status, 1);
  // The registries are read before anything is printed, so a damaged one leaves the output empty.
  EXPECT_EQ(damaged.out, "");
  EXPECT_TRUE(damaged.err.starts_with("error: json error: missing field `records`")) << damaged.err;
  // Runs plan in the same state, with the damaged file still in place, to show that it succeeds.
  Ran planned = support::testing::run_program(
      ZV_BIN_DIR "/zvpkg",
      {"plan", "--world", (t.root / "world.toml").string(), "--inventory", inventory_path.string()},
      RunOptions{.env = environment()});
  EXPECT_EQ(planned.status, 0) << planned.err;
  // Cleared away so that the next part fails for its own reason only.
  fs::remove(pk / "acquisition.json");

  // An empty plan still refreshes the handoff, and fails when it cannot.
  world("");
  // A directory under the handoff's name cannot be replaced by a file, which makes the refresh
  // fail.
  t.dir("pk/runtime-handoff.nix");
  Ran blocked = apply({});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.out, "\nPlan: 0 to add, 0 to remove, 0 unchanged.\n");
  EXPECT_EQ(blocked.err,
            "error: failed to write auxiliary runtime handoff debug artifact: Is a directory\n");
  // The single entry is that directory; a temporary file left beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(pk), fs::directory_iterator()), 1)
      << "no temporary file is left";

  // A Nix string cannot hold NUL: metadata holding one fails the refresh, and no handoff is
  // written that Nix would read only up to it.
  fs::remove(pk / "runtime-handoff.nix");
  // The doubled backslash leaves the escape to the TOML parser, which turns it into a real NUL.
  // The state has to be authorized, since only then does the metadata reach the handoff.
  world(entry("ob.ai.module.ledger", "1.0.0", "authorized", from_file(ledger),
              "{ owner = \"nul\\u0000byte\" }"));
  Ran nul = apply();
  EXPECT_EQ(nul.status, 1);
  // The last planned action was started, so the error comes from the refresh that follows the
  // plan.
  EXPECT_TRUE(nul.out.ends_with("executing authorize ob.ai.module.ledger v1.0.0\n")) << nul.out;
  EXPECT_EQ(nul.err,
            "error: failed to write auxiliary runtime handoff debug artifact: runtime handoff "
            "cannot hold NUL: ob.ai.module.ledger@1.0.0 deploymentMetadata.owner\n");
  EXPECT_FALSE(fs::exists(handoff_path));
  EXPECT_EQ(inventory().packages().size(), 1u) << "the plan itself was carried out";

  // Started directly, because the world file named here must not exist.
  Ran missing = support::testing::run_program(ZV_BIN_DIR "/zvpkg",
                                              {"apply", "--world", (t.root / "none.toml").string()},
                                              RunOptions{.env = environment()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, fmt::format("error: world source of truth was not found at {}\n",
                                     (t.root / "none.toml").string()));
}

}  // namespace
