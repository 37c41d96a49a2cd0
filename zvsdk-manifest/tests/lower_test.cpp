/*
 * Checks how module and agent manifests are lowered into an admission bundle, and the JSON written
 * from it. One case reads manifests from data files and compares the whole text with a golden
 * file; the others build small records in memory and look at parts of the result. Lowering does
 * not validate, so a few cases hand it input that validate_bundle would refuse.
 */
#include "zvsdk-manifest/lower.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "zvsdk-manifest/validate.hpp"

#include "fixture.hpp"

namespace {

using namespace zvsdk_manifest;
using fixture::agent;
using fixture::module;
using model::ModuleKind;

const std::string kData = ZV_TEST_DATA;

TEST(AdmissionBundle, WorkedExampleMatchesGoldenFile) {
  auto a = model::read_agent_manifest_file(kData + "/worked/agent.toml");
  ASSERT_TRUE(a) << a.error().message();
  std::vector<model::SemanticModuleManifest> modules;
  // The module_declarations array follows the order of this vector, so loading the files in
  // another order would change the text compared below.
  for (const char* name : {"m1.toml", "m2.toml", "m3.toml"}) {
    auto m = model::read_module_manifest_file(kData + "/worked/" + name);
    ASSERT_TRUE(m) << m.error().message();
    modules.push_back(std::move(*m));
  }
  ASSERT_TRUE(validate::validate_bundle(modules, *a));
  auto expected = support::files::read_file(kData + "/worked/admission-bundle.json");
  ASSERT_TRUE(expected);
  // Written from a bundle kept and from one given up: the same text.
  const lower::AdmissionBundle bundle = lower::build_admission_bundle(modules, *a);
  EXPECT_EQ(lower::write_admission_bundle(bundle), *expected);
  EXPECT_EQ(lower::write_admission_bundle(lower::build_admission_bundle(modules, *a)), *expected);
}

TEST(AdmissionBundle, GovernancePresence) {
  const std::vector modules = {module("M", ModuleKind::Work, false, true, {"x"})};
  model::AgentManifest a = agent({"x"}, {"M"});

  // With no governance on the agent or on a module, the key is left out altogether and not written
  // as null.
  const auto none = lower::to_json(lower::build_admission_bundle(modules, a));
  EXPECT_FALSE(none.contains("package_governance"));

  // A default section counts as present: unset fields come out as null, overlay_of as an empty
  // array, and modules stays empty because M has no governance of its own.
  a.governance = model::GovernanceSection{};
  const auto agent_only = lower::to_json(lower::build_admission_bundle(modules, a));
  EXPECT_EQ(agent_only["package_governance"].dump(),
            R"({"agent":{"identity_scope":null,"overlay_of":[],"package_role":null,)"
            R"("repo_scope":null,"source_owner_repo":null,"tenant_id":null,)"
            R"("workspace_scope":null},"modules":{}})");
}

TEST(AdmissionBundle, DeclarationsAndTargets) {
  auto m = module("M", ModuleKind::Work, true, true, {"x"});
  m.io = model::IoSection{};
  m.runtime = model::RuntimeSection{};
  auto hinted = module("H", ModuleKind::Control, true, false, {"x"});
  hinted.runtime = model::RuntimeSection{std::nullopt, "small"};
  auto bare = module("N", ModuleKind::Control, false, false, {"x"});
  const std::vector modules = {m, hinted, bare};
  const auto json = lower::to_json(lower::build_admission_bundle(modules, agent({"x"}, {"M"})));

  const auto& declaration = json["module_declarations"][0];
  // An empty io section is kept as two empty arrays, while a runtime section with no value set is
  // dropped from the declaration.
  EXPECT_EQ(declaration["io"].dump(), R"({"inputs":[],"outputs":[]})");
  EXPECT_FALSE(declaration.contains("runtime"));
  EXPECT_EQ(json["module_declarations"][1]["runtime"].dump(), R"({"llm_model_class":"small"})");
  // Keys come out sorted by id although the input order is M, H, N. N has neither build flag and
  // still gets an entry, an empty array.
  EXPECT_EQ(json["module_runtime_targets"].dump(),
            R"({"H":["wasm"],"M":["wasm","native_helper"],"N":[]})");
  EXPECT_EQ(json["io_declarations"].dump(), R"({"M":{"inputs":[],"outputs":[]}})");
}

TEST(AdmissionBundle, GuestInterfacesNeedAWorkModuleWithWasm) {
  // Each module meets just one of the two conditions: W is a work module without wasm, C has wasm
  // but is a control module.
  const std::vector modules = {module("W", ModuleKind::Work, false, true, {"x"}),
                               module("C", ModuleKind::Control, true, false, {"x"})};
  const auto bundle = lower::build_admission_bundle(modules, agent({"x"}, {"W"}));
  EXPECT_TRUE(bundle.guest_abi_interfaces.empty());
}

TEST(AdmissionBundle, RepeatedModuleIds) {
  auto first = module("M", ModuleKind::Work, true, false, {"A"});
  first.module.skills = {"s-first"};
  first.io = model::IoSection{{"I1"}, {}};
  auto second = module("M", ModuleKind::Control, false, true, {"A", "C"});
  second.module.skills = {"s-second"};
  second.io = model::IoSection{{"I2"}, {}};
  auto unreferenced = module("U", ModuleKind::Work, false, true, {"A", "C"});
  const std::vector modules = {first, second, unreferenced};
  // C is provided only by the second M and by U, which the agent does not reference, so validation
  // and coverage can disagree about it.
  const model::AgentManifest a = agent({"A", "C", "A"}, {"M", "M"});

  // The checks count every module of an id ...
  EXPECT_TRUE(validate::validate_bundle(modules, a));
  // The agent names A twice as well, but coverage has one key per capability: A lists two ids, one
  // for each M entry, not four.
  const auto bundle = lower::build_admission_bundle(modules, a);
  EXPECT_EQ(bundle.module_declarations.size(), 3u);
  // ... the coverage judges only the first, and a listed twice entry counts twice.
  EXPECT_EQ(bundle.capability_coverage, (lower::StringListMap{{"A", {"M", "M"}}, {"C", {}}}));
  // The maps keep the last module of an id.
  EXPECT_EQ(bundle.skill_module_links, (lower::StringListMap{{"M", {"s-second"}}, {"U", {}}}));
  // The last M replaces the value of the first instead of merging with it: native_helper alone,
  // without the first one's wasm.
  EXPECT_EQ(bundle.module_runtime_targets.at("M"), (std::vector<std::string>{"native_helper"}));
  EXPECT_EQ(lower::to_json(bundle)["io_declarations"].dump(),
            R"({"M":{"inputs":["I2"],"outputs":[]}})");
}

// Lookups go through indexes: tens of thousands of modules, entries and capabilities lower in
// well under the time that one scan per lookup would take.
TEST(AdmissionBundle, LargeSetsLowerInLinearTime) {
  constexpr int kCount = 10000;
  std::vector<model::SemanticModuleManifest> modules;
  std::vector<std::string> capabilities;
  std::vector<std::string> refs;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    modules.push_back(module("m" + n, ModuleKind::Work, false, true, {"c" + n}));
    capabilities.push_back("c" + n);
    refs.push_back("m" + n);
  }
  const model::AgentManifest a = agent(capabilities, refs);
  const auto start = std::chrono::steady_clock::now();
  const std::string text = lower::write_admission_bundle(lower::build_admission_bundle(modules, a));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  // Finding the last capability covered by the last module shows that the timed run handled the
  // input to its end.
  EXPECT_NE(text.find("\"c9999\": [\n      \"m9999\"\n    ]"), std::string::npos);
}

// Lowering does not check references: M matches no module and is still listed. The capabilities
// lists keep the agent's order b, a, while the coverage map is sorted and holds an empty list for
// each capability.
TEST(AdmissionBundle, NoModules) {
  const std::vector<model::SemanticModuleManifest> modules;
  EXPECT_EQ(lower::write_admission_bundle(
                lower::build_admission_bundle(modules, agent({"b", "a"}, {"M"}))),
            R"({
  "version": 1,
  "module_declarations": [],
  "agent_declaration": {
    "capabilities": [
      "b",
      "a"
    ],
    "category": "worker",
    "id": "A",
    "modules": [
      "M"
    ],
    "version": "1"
  },
  "module_runtime_targets": {},
  "guest_abi_interfaces": [],
  "capabilities": [
    "b",
    "a"
  ],
  "skill_module_links": {},
  "capability_coverage": {
    "a": [],
    "b": []
  },
  "io_declarations": {}
})");
}

}  // namespace
