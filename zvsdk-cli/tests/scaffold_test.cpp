#include "zvsdk-cli/scaffold.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"
#include "zvsdk-manifest/model.hpp"
#include "zvsdk-manifest/validate.hpp"
#include "zvsdk-nix/config.hpp"
#include "zvsdk-package/build/builders.hpp"
#include "zvsdk-package/validate.hpp"

namespace {

namespace fs = std::filesystem;
using zvsdk_cli::scaffold::NewRequest;
using zvsdk_manifest::model::ModuleKind;

// The qel-nix URL that the golden flakes carry; a build configured with another URL expects
// that one instead.
constexpr std::string_view kGoldenQelNixUrl =
    "git+ssh://git@git.ai-zorvane-os.org/platform/qel-nix.git";

std::string read(const fs::path& path) {
  auto bytes = support::files::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes ? *bytes : std::string();
}

// Every regular file below `root`, by its path relative to `root`.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[entry.path().lexically_relative(root).generic_string()] = read(entry.path());
  return files;
}

std::set<std::string> directories_below(const fs::path& root) {
  std::set<std::string> dirs;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_directory()) dirs.insert(entry.path().lexically_relative(root).generic_string());
  return dirs;
}

std::map<std::string, std::string> golden_tree(const std::string& name) {
  auto files = files_below(fs::path(ZV_TEST_DATA) / "scaffold" / name);
  const std::string url = zvsdk_nix::config::kQelNixUrl;
  std::string& flake = files["flake.nix"];
  if (auto at = flake.find(kGoldenQelNixUrl); at != std::string::npos)
    flake.replace(at, kGoldenQelNixUrl.size(), url);
  return files;
}

class Scaffold : public ::testing::Test {
 protected:
  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  Result run(const NewRequest& request) {
    std::ostringstream out, err;
    const int status = zvsdk_cli::scaffold::run(request, out, err);
    return {status, out.str(), err.str()};
  }

  support::testing::TempDir temp_{"zvsdk-scaffold"};
  const fs::path root_ = temp_.path;
};

struct GoldenCase {
  const char* golden;
  ModuleKind kind;
  const char* name;
  const char* module_id;
};

// Each kind, with plain and dotted names and module ids: the whole tree, every byte of every
// template, the empty directories, and the result line.
TEST_F(Scaffold, WritesTheGoldenProject) {
  const GoldenCase cases[] = {
      {"work", ModuleKind::Work, "planner", "my_module"},
      {"control", ModuleKind::Control, "team.ai.planner", "acme.tools.parser"},
      {"substrate", ModuleKind::Substrate, "ledger-bot", "ledger_sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string output = (root_ / c.golden).string();
    const Result result = run({c.name, c.module_id, c.kind, output});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "created project at " + output + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(files_below(output), golden_tree(c.golden));

    const std::string m = std::string("modules/") + c.module_id;
    std::set<std::string> expected_dirs{
        "modules",       m,           m + "/skills", m + "/prompts", m + "/scripts",
        m + "/ontology", m + "/wasm", "ontology",    "nix",          "tests"};
    for (const auto& f : golden_tree(c.golden))
      for (fs::path p = fs::path(f.first).parent_path(); !p.empty(); p = p.parent_path())
        expected_dirs.insert(p.generic_string());
    EXPECT_EQ(directories_below(output), expected_dirs);
  }
}

// A second run into the same project puts every template back whole, whatever the author did
// to the files in between, and leaves the same tree.
TEST_F(Scaffold, SecondRunRestoresTheSameContent) {
  const std::string output = (root_ / "proj").string();
  const NewRequest request{"planner", "my_module", ModuleKind::Work, output};
  ASSERT_EQ(run(request).status, 0);
  const auto first = files_below(output);
  ASSERT_TRUE(support::files::write_file_atomic(fs::path(output) / "agent.toml", "x").has_value());
  ASSERT_TRUE(
      support::files::write_file_atomic(fs::path(output) / "modules/my_module/semantic-module.toml",
                                        std::string(10000, 'y'))
          .has_value());
  const Result again = run(request);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "created project at " + output + "\n");
  EXPECT_EQ(files_below(output), first);
}

// What a fresh scaffold is for: its manifests form an admissible bundle, and the module of a work
// or control project (whose skill list selects the native packing path) scans and builds a valid
// package. A substrate module declares no WASM target.
TEST_F(Scaffold, FreshProjectPassesTheBundleAndPackageChecks) {
  for (const auto kind : {ModuleKind::Work, ModuleKind::Control, ModuleKind::Substrate}) {
    const fs::path output = root_ / std::string(zvsdk_manifest::model::to_string(kind));
    SCOPED_TRACE(output.string());
    ASSERT_EQ(run({"planner", "my_module", kind, output.string()}).status, 0);
    const fs::path module_dir = output / "modules/my_module";

    auto module =
        zvsdk_manifest::model::read_module_manifest_file(module_dir / "semantic-module.toml");
    ASSERT_TRUE(module.has_value()) << module.error().message();
    auto agent = zvsdk_manifest::model::read_agent_manifest_file(output / "agent.toml");
    ASSERT_TRUE(agent.has_value()) << agent.error().message();
    const zvsdk_manifest::model::SemanticModuleManifest modules[] = {*module};
    auto valid = zvsdk_manifest::validate::validate_bundle(modules, *agent);
    EXPECT_TRUE(valid.has_value()) << valid.error().message();

    if (kind == ModuleKind::Substrate) continue;
    auto built = zvsdk_package::build::build_native_module_package(module_dir);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    auto package = zvsdk_package::validate::validate_package(built->manifest);
    EXPECT_TRUE(package.has_value()) << package.error().message();
  }
}

TEST(CapabilityName, SplitsAndUpperCasesEachPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"my-module", "MyModule"},
      {"my_module", "MyModule"},
      {"-a__b-", "AB"},
      {"myMODULE", "MyMODULE"},  // nothing is lowered
      {"ob.ai.module.foo-bar", "Ob.ai.module.fooBar"},
      {"--__-", ""},
      {"", ""},
      {"1st-2nd", "1st2nd"},
      {"x y-z", "X yZ"},  // a blank is no separator
      {"\xC3\x9F"
       "eta",
       "SSeta"},  // ß: the full mapping gives two letters
      {"\xC3\xA9t\xC3\xA9-\xC3\xA9", "\xC3\x89t\xC3\xA9\xC3\x89"},  // été-é
      {"istanbul", "Istanbul"},  // root locale: no dotted capital I
      {"\xC7\x86"
       "x",
       "\xC7\x84"
       "x"},  // dž: upper case, not title case
      {"\xC5\x89"
       "a",
       "\xCA\xBCNa"},  // ŉ becomes ʼN
      {"\xFF"
       "ab_cd",
       "\xFF"
       "abCd"},  // not UTF-8: the part is kept as it is
  };
  for (const auto& [id, expected] : cases)
    EXPECT_EQ(zvsdk_cli::scaffold::to_capability_name(id), expected) << id;
}

// The mapping does not follow the process's default locale: under Turkish rules "i" would
// become a dotted capital I.
TEST(CapabilityName, IgnoresTheDefaultLocale) {
  const std::string saved = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_FALSE(U_FAILURE(status));
  const std::string name = zvsdk_cli::scaffold::to_capability_name("istanbul_izmir");
  uloc_setDefault(saved.c_str(), &status);
  EXPECT_EQ(name, "IstanbulIzmir");
}

TEST(Derive, CapabilitySkillAndQualifiedIds) {
  struct Case {
    ModuleKind kind;
    const char* name;
    const char* module_id;
    const char* kind_word;
    const char* capability;
    const char* skill;
    const char* module;
    const char* agent;
  };
  const Case cases[] = {
      {ModuleKind::Work, "planner", "my_module", "work", "MyModule", "my-module",
       "ob.ai.module.my_module", "ob.ai.agent.planner"},
      {ModuleKind::Control, "team.ai.planner", "ledger", "control", "ControlLedger", "ledger",
       "ob.ai.module.ledger", "team.ai.planner"},
      {ModuleKind::Substrate, "x", "ledger", "substrate", "SubstrateLedger", "ledger",
       "ob.ai.module.ledger", "ob.ai.agent.x"},
      {ModuleKind::Work, ".lead", "a_b-c.d_", "work", "ABC.d", "a-b-c.d-", "a_b-c.d_", ".lead"},
      {ModuleKind::Control, "", "--", "control", "Control", "--", "ob.ai.module.--",
       "ob.ai.agent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module_id);
    const auto d = zvsdk_cli::scaffold::derive({c.name, c.module_id, c.kind, "out"});
    EXPECT_EQ(d.module_dir, fs::path("out/modules") / c.module_id);
    EXPECT_EQ(d.kind_word, c.kind_word);
    EXPECT_EQ(d.capability, c.capability);
    EXPECT_EQ(d.skill, c.skill);
    EXPECT_EQ(d.qualified_module_id, c.module);
    EXPECT_EQ(d.agent_id, c.agent);
  }
}

// A module id that would not stay below modules/ is refused before anything is created.
TEST_F(Scaffold, RefusesModuleIdsThatLeaveTheModulesDirectory) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "it is empty"},
      {"/etc/evil", "it is an absolute path"},
      {".", "it has a \".\" or \"..\" component"},
      {"..", "it has a \".\" or \"..\" component"},
      {"../x", "it has a \".\" or \"..\" component"},
      {"a/../../b", "it has a \".\" or \"..\" component"},
      {"a/.", "it has a \".\" or \"..\" component"},
      {"./a", "it has a \".\" or \"..\" component"},
      {"a//..", "it has a \".\" or \"..\" component"},
  };
  const fs::path output = root_ / "proj";
  for (const auto& [id, why] : cases) {
    SCOPED_TRACE(id);
    const Result result = run({"planner", id, ModuleKind::Work, output.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("invalid module id \"") + id + "\": " + why + "\n");
    EXPECT_FALSE(fs::exists(output));
  }
}

// Odd ids that stay inside are used as typed: blanks, quotes, an inner "/", dots that are not
// whole components.
TEST_F(Scaffold, OddModuleIdsAreUsedAsTyped) {
  const char* ids[] = {"a b", "say \"hi\"", "group/mod_x", "..a", "a..", ".hidden"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    const fs::path output = root_ / "proj";
    ASSERT_EQ(run({"planner", id, ModuleKind::Work, output.string()}).status, 0);
    const auto d = zvsdk_cli::scaffold::derive({"planner", id, ModuleKind::Work, output.string()});
    EXPECT_TRUE(fs::is_regular_file(output / "modules" / id / "semantic-module.toml"));
    EXPECT_TRUE(fs::is_regular_file(output / "modules" / id / "skills" / d.skill / "SKILL.md"));
    EXPECT_EQ(read(output / "modules" / id / "ontology/module.jsonld"),
              std::string("{\n  \"@context\": \"didodizoz\",\n  \"@type\": \"SemanticModule\",\n"
                          "  \"id\": \"") +
                  id + "\"\n}\n");
    fs::remove_all(output);
  }
}

// A directory that cannot be created ends the run with a line naming it; nothing is reported
// as created.
TEST_F(Scaffold, OutputThatIsAFileFails) {
  const fs::path output = root_ / "taken";
  ASSERT_TRUE(support::files::write_file_atomic(output, "file").has_value());
  const Result result = run({"planner", "mod", ModuleKind::Work, output.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "cannot create directory " + (output / "modules/mod/skills").string() +
                            ": Not a directory\n");
  EXPECT_EQ(read(output), "file");
}

// A template that cannot be written ends the run naming the file; what was written before it
// stays, and nothing after it is written.
TEST_F(Scaffold, FileThatCannotBeWrittenFails) {
  const fs::path output = root_ / "proj";
  fs::create_directories(output / "agent.toml");
  const Result result = run({"planner", "mod", ModuleKind::Work, output.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "cannot write " + (output / "agent.toml").string() + ": Is a directory\n");
  EXPECT_TRUE(fs::is_regular_file(output / "modules/mod/semantic-module.toml"));
  EXPECT_FALSE(fs::exists(output / "modules/mod/skills/mod/SKILL.md"));
  EXPECT_FALSE(fs::exists(output / "flake.nix"));
}

}  // namespace
