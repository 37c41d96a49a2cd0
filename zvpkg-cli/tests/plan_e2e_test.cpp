// zvpkg plan run as a user runs it, on worlds, archives and registries that the tests prepare.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testing/run_program.hpp"
#include "support/testing/tree.hpp"
#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/inventory.hpp"
#include "zvsdk-package/archive.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = zvsdk_package::model;
using support::testing::Ran;
using support::testing::RunOptions;
using zorvane_core::package::activation::ActivationRecord;
using zorvane_core::package::activation::ActivationRegistry;
using zorvane_core::package::admission::AdmissionDecision;
using zorvane_core::package::admission::AdmissionRecord;
using zorvane_core::package::admission::AdmissionRegistry;
using zorvane_core::package::inventory::InstalledPackageRecord;
using zorvane_core::package::inventory::PackageInventory;

// Runs the built zvpkg program with `plan` and compares its exit status, output and error text.
// The fixture writes a world file into a temporary tree, and the library's own writers put the
// inventory and the registries under pk/. A test prepares these files first and then calls `plan`,
// which points the program at them through its arguments, environment and working directory.
// Expected output is mostly compared as a whole, so a change of wording or spacing in the program
// shows up here.
const std::string kDigest = "sha256:" + std::string(64, 'a');
// Expected once, ahead of the action lines, when a fetch goes through OCI. It is part of
// whole-output comparisons, so it must match to the byte.
constexpr std::string_view kWarning =
    "  ! OCI acquisition runs via oras; authenticate with `oras login` before apply.\n";

// `acquire` goes in without quotes because it is an inline TOML table, such as the text from
// `oci`. The other values are quoted but not escaped. The text ends in a newline, so entries can
// be joined with +.
std::string package(std::string_view id, std::string_view version, std::string_view state,
                    std::string_view acquire = "") {
  std::string text = fmt::format("[[package]]\nid = \"{}\"\nversion = \"{}\"\nstate = \"{}\"\n", id,
                                 version, state);
  if (!acquire.empty()) text += fmt::format("acquire = {}\n", acquire);
  return text;
}

// The doubled braces are how fmt writes a single one: `oci("r/a:1")` gives { oci = "r/a:1", digest
// = "sha256:aaa..." }.
std::string oci(std::string_view reference) {
  return fmt::format("{{ oci = \"{}\", digest = \"{}\" }}", reference, kDigest);
}

// GoogleTest constructs a new fixture for each TEST_F, so no world or registry carries over from
// one test to the next.
class Plan : public ::testing::Test {
 protected:
  support::testing::Tree t{"zvpkg-plan"};
  // Must stay below `t`, since members are initialised in declaration order and this one reads
  // `t.root`. It is only a path; nothing is created here.
  const fs::path pk = t.root / "pk";

  // The file name is fixed, so a test has one world at a time.
  fs::path world(const std::string& text) const {
    t.file("world.toml", text);
    return t.root / "world.toml";
  }

  // A package archive written by the package writer.
  std::string archive(std::string_view name, std::string_view id, std::string_view version) const {
    model::ZvPackageManifest manifest;
    manifest.schema_version = "1";
    manifest.package = {std::string(id), std::string(version), model::PackageKind::SemanticModule};
    manifest.capability_scope.capabilities = {"ledger.read"};
    // The size 2 is the length of the payload `{}`, and refs/payload.json refers to the entry
    // handed to the writer below as payload.json. Keep them in step when the payload changes.
    manifest.refs.payload = {"application/json", kDigest, 2, "refs/payload.json"};
    const fs::path path = t.root / name;
    auto written = zvsdk_package::archive::write_package(manifest, {{"payload.json", "{}"}}, path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // a string. After a failure the test therefore goes on with a path that may hold no archive.
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message());
    return path.string();
  }

  // Writes an inventory of exactly these pairs. Only id and version are filled in; the other
  // fields keep their defaults.
  void installed(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::vector<InstalledPackageRecord> records;
    for (const auto& [id, version] : pairs) {
      InstalledPackageRecord r;
      r.package_id = id;
      r.version = version;
      records.push_back(std::move(r));
    }
    // A failing ASSERT leaves only this helper, not the test that called it, so the test would
    // still run the program. The same holds for the two helpers below.
    ASSERT_TRUE(PackageInventory(std::move(records)).save(pk / "inventory.json").has_value());
  }

  // Every record gets the decision Admitted and the same digest, so the pairs differ in id and
  // version only.
  void admitted(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::vector<AdmissionRecord> records;
    for (const auto& [id, version] : pairs) {
      records.push_back(
          {id, version, kDigest, AdmissionDecision::Admitted, "", {}, "local-default"});
    }
    ASSERT_TRUE(AdmissionRegistry(std::move(records)).save(pk / "admission.json").has_value());
  }

  // The records are of the activation types, but the file is authorization.json; activation.json
  // is the legacy name that a later test covers.
  void authorized(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::vector<ActivationRecord> records;
    for (const auto& [id, version] : pairs) {
      records.push_back({id, version, kDigest, {}, {}, "default", "local-default"});
    }
    ASSERT_TRUE(ActivationRegistry(std::move(records)).save(pk / "authorization.json").has_value());
  }

  // zvpkg plan with the inventory in pk/ and the registries beside it; the world's variable is
  // unset unless `env` sets it.
  Ran plan(std::vector<std::string> args,
           std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
    // The subcommand and the inventory go in front, so a test passes only the options it is about.
    args.insert(args.begin(), {"plan", "--inventory", (pk / "inventory.json").string()});
    // Placed at the front so that an entry of the caller for the same variable comes later and
    // takes effect, as the test of the world's location relies on.
    env.insert(env.begin(), {"ZVPKG_WORLD_PATH", std::nullopt});
    // The working directory is the tree, so relative names such as "a-directory" or "missing.toml"
    // in a test are looked up there.
    return support::testing::run_program(ZV_BIN_DIR "/zvpkg", args,
                                         RunOptions{.cwd = t.root, .env = env});
  }

  // Collects the relative names of files and directories at every depth. Comparing two such sets
  // reveals something created or removed, but not a file rewritten in place.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(t.root)) {
      names.insert(fs::relative(entry.path(), t.root).string());
    }
    return names;
  }
};

// The counts are of actions for the first two numbers, not of packages. The new agent needs four
// steps and the ledger, already installed, only the certify step, which makes 5 to add; the old
// module gives 1 to remove and the kept one is the 1 unchanged.
TEST_F(Plan, EveryActionKindWithTheOciWarningAndTheCounts) {
  const std::string ledger = archive("ledger.zvpkg", "ob.ai.module.ledger", "0.3.0");
  const fs::path path = world(
      package("ob.ai.agent.new", "1.0.0", "authorized", oci("registry.example/new:1.0.0")) +
      package("ob.ai.module.old", "2.0.0", "absent") +
      package("ob.ai.module.kept", "1.0.0", "installed") +
      // Id and version come from the archive.
      fmt::format("[[package]]\nstate = \"certified\"\nacquire = {{ file = \"{}\" }}\n", ledger));
  installed({{"ob.ai.module.old", "2.0.0"},
             {"ob.ai.module.kept", "1.0.0"},
             {"ob.ai.module.ledger", "0.3.0"}});
  admitted({{"ob.ai.module.old", "2.0.0"}});
  authorized({{"ob.ai.module.old", "2.0.0"}});
  // Plan reads no acquisition registry.
  t.file("pk/acquisition.json", "not json");
  // Taken after all the setup and just before the run, so a difference can only come from the
  // program.
  const std::set<std::string> before = files();

  // The store directory does not exist, and the plan still has to succeed.
  Ran ran = plan({"--world", path.string(), "--store-dir", "/nonexistent/store"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  // Actions follow the order of the entries in the world, and within an entry the order fetch,
  // register, certify, authorize. The withdrawal therefore stands between two additions and is not
  // moved to the end.
  EXPECT_EQ(ran.out, std::string(kWarning) +
                         "  + fetch      ob.ai.agent.new v1.0.0\n"
                         "  + register   ob.ai.agent.new v1.0.0\n"
                         "  + certify    ob.ai.agent.new v1.0.0\n"
                         "  + authorize  ob.ai.agent.new v1.0.0\n"
                         "  - withdraw   ob.ai.module.old v2.0.0\n"
                         "  + certify    ob.ai.module.ledger v0.3.0\n"
                         "\n"
                         "Plan: 5 to add, 1 to remove, 1 unchanged.\n");
  EXPECT_EQ(files(), before) << "plan writes nothing";
}

// The counterpart of the OCI case: the steps are the same but the output starts directly with the
// first action. Nothing is installed, so the state registered takes both a fetch and a register.
TEST_F(Plan, AFetchFromALocalFilePrintsNoWarning) {
  const std::string ledger = archive("ledger.zvpkg", "ob.ai.module.ledger", "0.3.0");
  Ran ran = plan({"--world", world(package("ob.ai.module.ledger", "0.3.0", "registered",
                                           fmt::format("{{ file = \"{}\" }}", ledger)))
                                 .string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "  + fetch      ob.ai.module.ledger v0.3.0\n"
            "  + register   ob.ai.module.ledger v0.3.0\n"
            "\n"
            "Plan: 2 to add, 0 to remove, 0 unchanged.\n");
}

TEST_F(Plan, NothingToDo) {
  // No registry file at all, and nothing desired.
  Ran empty = plan({"--world", world("").string()});
  EXPECT_EQ(empty.status, 0) << empty.err;
  // The blank line before the summary is printed even when no action precedes it.
  EXPECT_EQ(empty.out, "\nPlan: 0 to add, 0 to remove, 0 unchanged.\n");

  // Everything in its desired state; a withdrawn package with no trace needs nothing either.
  installed({{"a.b.c", "1"}, {"a.b.d", "1"}});
  admitted({{"a.b.d", "1"}});
  authorized({{"a.b.d", "1"}});
  // Each entry is satisfied by a different amount of record: registered needs only the inventory,
  // activated also the admission and the authorization, and withdrawn needs none. All three count
  // as unchanged.
  Ran done = plan(
      {"--world", world(package("a.b.c", "1", "registered") + package("a.b.d", "1", "activated") +
                        package("a.b.e", "1", "withdrawn"))
                      .string()});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.out, "\nPlan: 0 to add, 0 to remove, 3 unchanged.\n");
}

TEST_F(Plan, WhereTheWorldFileIsFound) {
  const std::string path = world(package("a.b.c", "1", "registered", oci("r/a:1"))).string();
  const std::string planned = std::string(kWarning) +
                              "  + fetch      a.b.c v1\n  + register   a.b.c v1\n\n"
                              "Plan: 2 to add, 0 to remove, 0 unchanged.\n";
  // Lies in the working directory of the run, so the case below can name it without a path.
  t.dir("a-directory");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> variable;
    std::string out;  // empty: fails with the not-found message for `missing`
    std::string missing;
  };
  // The option wins over the variable, and both count as given even when empty: the message then
  // ends in an empty path, and neither the variable nor the default location is tried instead.
  const Case cases[] = {
      {"the option", {"--world", path}, std::nullopt, planned, ""},
      {"the option over the variable", {"--world", path}, "missing.toml", planned, ""},
      {"the variable", {}, path, planned, ""},
      {"the variable set but empty", {}, "", "", ""},
      {"an empty option", {"--world", ""}, path, "", ""},
      {"a directory", {"--world", "a-directory"}, std::nullopt, "", "a-directory"},
      {"a missing file through the variable", {}, "missing.toml", "", "missing.toml"},
  };
  for (const Case& c : cases) {
    Ran ran = plan(c.args, {{"ZVPKG_WORLD_PATH", c.variable}});
    // An empty `out` selects the failure branch, so a successful case must always state its
    // output.
    if (!c.out.empty()) {
      EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.err;
      EXPECT_EQ(ran.out, c.out) << c.name;
    } else {
      EXPECT_EQ(ran.status, 1) << c.name;
      EXPECT_EQ(ran.out, "") << c.name;
      EXPECT_EQ(ran.err, "error: world source of truth was not found at " + c.missing + "\n")
          << c.name;
    }
  }
  // The default location lies outside the tree and the test cannot control it. The check comes
  // last because GTEST_SKIP returns from the test, and by now all the cases above have run.
  if (fs::exists("/etc/ai-zorvane-os/world.toml")) {
    GTEST_SKIP() << "this machine has a world file at the default path";
  }
  Ran fallback = plan({});
  EXPECT_EQ(fallback.status, 1);
  EXPECT_EQ(fallback.err,
            "error: world source of truth was not found at /etc/ai-zorvane-os/world.toml\n");
}

TEST_F(Plan, EachInputFailsWithItsOwnErrorBeforeAnythingIsPrinted) {
  struct Case {
    const char* name;
    std::string world;
    std::vector<std::pair<std::string, std::string>> files;  // under pk/
    std::string error;                                       // the start of the one error line
  };
  const std::string one = package("a.b.c", "1", "registered", oci("r/a:1"));
  // A name such as "inventory.json/x" creates a directory where the program expects a file. The
  // legacy case writes activation.json with no authorization.json beside it and still fails, which
  // shows that the old file is read then. Where the error ends in a newline the whole line is
  // fixed; the others stop before the details of the parser.
  const Case cases[] = {
      {"a world that is not TOML", "[[package]\n", {}, "error: world file toml parse error: "},
      {"a pair twice, caught by the loader first",
       one + one,
       {},
       "error: duplicate package id/version pair: a.b.c@1\n"},
      {"a damaged inventory", one, {{"inventory.json", "{\"packages\": ["}}, "error: json error: "},
      {"an inventory that is a directory",
       one,
       {{"inventory.json/x", ""}},
       "error: io error: Is a directory\n"},
      {"a damaged admission registry",
       one,
       {{"admission.json", "{\"records\": [{\"decision\": \"Admitted\"}]}"}},
       "error: json error: unknown variant `Admitted`"},
      {"a damaged authorization registry",
       one,
       {{"authorization.json", "[[], []]"}},
       "error: json error: invalid length 2"},
      {"a damaged legacy authorization file",
       one,
       {{"activation.json", "{\"authorizations\": {}}"}},
       "error: json error: invalid type: map"},
      {"an entry to fetch without acquisition details",
       package("a.b.c", "1", "certified"),
       {},
       "error: package a.b.c v1 needs acquisition details for fetch\n"},
  };
  for (const Case& c : cases) {
    // Each case gets its own tree, so a damaged file cannot spoil the next case. That is also why
    // the fixture's `plan` is not used here: it is tied to `t`.
    support::testing::Tree scratch{"zvpkg-plan-case"};
    for (const auto& [name, text] : c.files) scratch.file(fs::path("pk") / name, text);
    scratch.file("world.toml", c.world);
    Ran ran = support::testing::run_program(
        ZV_BIN_DIR "/zvpkg",
        {"plan", "--world", (scratch.root / "world.toml").string(), "--inventory",
         (scratch.root / "pk/inventory.json").string()},
        RunOptions{.env = {{"ZVPKG_WORLD_PATH", std::nullopt}}});
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_TRUE(ran.err.starts_with(c.error)) << c.name << ": " << ran.err;
    // The first newline must be the last character, so there is exactly one line. An empty text
    // would pass this comparison too, because both sides would then be the largest size value; the
    // prefix check above rules that out.
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << c.name << ": " << ran.err;
    EXPECT_EQ(ran.err.find("hint:"), std::string::npos) << c.name;
  }
}

TEST_F(Plan, SignsAreColouredOnlyOnATerminal) {
  installed({{"a.b.old", "1"}});
  const std::string archived = archive("new.zvpkg", "a.b.new", "1");
  const std::string path =
      world(package("a.b.new", "1", "registered", fmt::format("{{ file = \"{}\" }}", archived)) +
            package("a.b.old", "1", "withdrawn"))
          .string();
  const std::string plain =
      "  + fetch      a.b.new v1\n  + register   a.b.new v1\n  - withdraw   a.b.old v1\n\n"
      "Plan: 2 to add, 1 to remove, 0 unchanged.\n";
  // The first run has its output captured without a terminal and must contain no escape sequences.
  Ran piped = plan({"--world", path});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, plain);

  // Run directly and not through `plan`, since the program is started by the Python helper here.
  // The working directory, the unset variable and the inventory option are therefore repeated by
  // hand.
  Ran ran = support::testing::run_program(
      "python3",
      {ZV_TEST_DATA "/on_terminal.py", "--stdout", ZV_BIN_DIR "/zvpkg", "plan", "--world", path,
       "--inventory", (pk / "inventory.json").string()},
      RunOptions{.cwd = t.root, .env = {{"ZVPKG_WORLD_PATH", std::nullopt}}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Only the sign is wrapped: 32 is green for additions, 31 red for removals, and 0 resets before
  // the action name. The summary line is the same as in the plain output.
  EXPECT_EQ(ran.out,
            "  \x1b[32m+\x1b[0m fetch      a.b.new v1\n"
            "  \x1b[32m+\x1b[0m register   a.b.new v1\n"
            "  \x1b[31m-\x1b[0m withdraw   a.b.old v1\n"
            "\n"
            "Plan: 2 to add, 1 to remove, 0 unchanged.\n");
}

}  // namespace
