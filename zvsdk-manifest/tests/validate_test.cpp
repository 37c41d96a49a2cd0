/*
 * Checks the rules that manifests must meet after reading, and the order in which they are
 * applied. Validation reports a single error, the first it meets, so many cases break several
 * rules at once and expect the message of the earliest. Small helpers turn the check of a module,
 * a bundle or a governance section into "ok" or its message. The bundle check also applies the
 * module and governance rules, so their messages turn up there again.
 */
#include "zvsdk-manifest/validate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace zvsdk_manifest;
using fixture::agent;
using fixture::module;
using model::ModuleKind;

std::string module_result(const model::SemanticModuleManifest& m) {
  auto checked = validate::validate_module(m);
  return checked ? "ok" : checked.error().message();
}

std::string bundle_result(const std::vector<model::SemanticModuleManifest>& modules,
                          const model::AgentManifest& a) {
  auto checked = validate::validate_bundle(modules, a);
  return checked ? "ok" : checked.error().message();
}

std::string governance_result(const model::GovernanceSection& g) {
  auto checked = validate::validate_governance(g);
  return checked ? "ok" : checked.error().message();
}

// The first module lacks both a target and a capability; the second lacks a capability and is a
// substrate with wasm. Their messages show that targets are checked before capabilities, and
// capabilities before the substrate rule.
TEST(ValidateModule, StepOrder) {
  EXPECT_EQ(module_result(module("m", ModuleKind::Work, false, false, {})),
            "module `m` must enable at least one runtime target (build.wasm or "
            "build.native_helper)");
  EXPECT_EQ(module_result(module("m", ModuleKind::Substrate, true, false, {})),
            "module `m` must declare at least one capability");
  EXPECT_EQ(module_result(module("m", ModuleKind::Substrate, true, true, {"x"})),
            "substrate modules may not enable build.wasm; `substrate` modules are platform "
            "bridges without a WASM target path");
  EXPECT_EQ(module_result(module("m", ModuleKind::Substrate, false, true, {"x"})), "ok");
  EXPECT_EQ(module_result(module("m", ModuleKind::Control, true, true, {"x"})), "ok");

  // Io names before governance; inputs before outputs.
  auto m = module("m", ModuleKind::Work, true, false, {"x"});
  // Three faults at once, cleared one by one below so that the next rule in line shows: a blank
  // input, an empty output and an empty governance owner.
  m.io = model::IoSection{{"In", " "}, {""}};
  m.governance = model::GovernanceSection{};
  m.governance->source_owner_repo = "";
  EXPECT_EQ(module_result(m), "module `m` has empty type string in io.inputs");
  // Spaces around a name do not make it blank, as long as it has other characters.
  m.io->inputs = {" In "};
  EXPECT_EQ(module_result(m), "module `m` has empty type string in io.outputs");
  // An empty list passes, since the rule is about the names in it.
  m.io->outputs = {};
  EXPECT_EQ(module_result(m),
            "governance.source_owner_repo must not be empty when governance metadata is present");
}

TEST(ValidateModule, BlankIoTypeNames) {
  struct Case {
    const char* text;
    bool blank;
  };
  // Text is blank when it is empty or consists of Unicode white space alone. That is judged by
  // whole UTF-8 sequences and not by single bytes, so an incomplete sequence is not blank.
  const Case cases[] = {
      {"", true},
      {" ", true},
      {"\t", true},
      {"\n\r\v\f", true},
      {"\xC2\xA0", true},                  // no-break space
      {"\xC2\x85", true},                  // next line
      {"\xE1\x9A\x80", true},              // ogham space mark
      {"\xE2\x80\x80\xE2\x80\x8A", true},  // en quad, hair space
      {"\xE2\x80\xA8\xE2\x80\xA9", true},  // line and paragraph separators
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", true},
      {"\xE2\x80\x8B", false},  // zero width space is not white space
      {"\xEF\xBB\xBF", false},  // byte order mark
      {" a ", false},
      {"\xC2", false},  // a broken sequence is content
      {"\xC0\xA0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate::is_blank(c.text), c.blank) << c.text;
}

TEST(ValidateGovernance, Rules) {
  // An argument of {} or nullopt leaves the field unset, whereas "" sets it to an empty string.
  // The rules treat the two differently.
  auto g = [](std::optional<std::string> scope, std::optional<std::string> tenant,
              std::optional<std::string> workspace, std::optional<std::string> repo) {
    model::GovernanceSection out;
    out.identity_scope = std::move(scope);
    out.tenant_id = std::move(tenant);
    out.workspace_scope = std::move(workspace);
    out.repo_scope = std::move(repo);
    return out;
  };
  const std::string invalid =
      "governance.identity_scope must be one of shared, tenant, workspace-local, or repo-local";
  const std::string shared =
      "governance.identity_scope=shared must not set tenant_id, workspace_scope, or repo_scope";
  const std::string tenant =
      "governance.identity_scope=tenant must set tenant_id and must not set workspace_scope or "
      "repo_scope";
  const std::string workspace =
      "governance.identity_scope=workspace-local must set both tenant_id and workspace_scope, "
      "and must not set repo_scope";
  const std::string repo =
      "governance.identity_scope=repo-local must set both tenant_id and repo_scope";
  struct Case {
    model::GovernanceSection section;
    std::string result;
  };
  // Scopes match exactly, and an unset scope puts no condition on the other three fields. The
  // rules ask whether a field is set, not what it holds: shared with workspace "" is refused,
  // while workspace-local with "" for both tenant and workspace passes. repo-local accepts a
  // workspace_scope beside the two fields it needs, so t, w and r together are ok.
  const std::vector<Case> cases = {
      {g(std::nullopt, "t", "w", "r"), "ok"},
      {g("Shared", {}, {}, {}), invalid},
      {g(" shared", {}, {}, {}), invalid},
      {g("", {}, {}, {}), invalid},
      {g("shared", {}, {}, {}), "ok"},
      {g("shared", {}, "", {}), shared},
      {g("tenant", "t", {}, {}), "ok"},
      {g("tenant", {}, {}, {}), tenant},
      {g("tenant", "t", {}, "r"), tenant},
      {g("workspace-local", "", "", {}), "ok"},
      {g("workspace-local", "t", {}, {}), workspace},
      {g("workspace-local", "t", "w", "r"), workspace},
      {g("repo-local", "t", "w", "r"), "ok"},
      {g("repo-local", "t", {}, {}), repo},
      {g("repo-local", {}, {}, "r"), repo},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(governance_result(c.section), c.result) << c.section.identity_scope.value_or("-");
  }
  // An empty owner repository fails whatever the scope; blanks are not empty.
  auto owner = g("Shared", {}, {}, {});
  // The scope "Shared" is invalid too, so this message shows that the owner is checked before the
  // scope.
  owner.source_owner_repo = "";
  EXPECT_EQ(governance_result(owner),
            "governance.source_owner_repo must not be empty when governance metadata is present");
  owner.source_owner_repo = " ";
  owner.identity_scope = "shared";
  EXPECT_EQ(governance_result(owner), "ok");
}

TEST(ValidateBundle, StepOrder) {
  const auto good = module("M", ModuleKind::Work, true, false, {"A"});
  const auto broken = module("X", ModuleKind::Work, false, false, {"A"});

  // Modules first, even unreferenced ones, before anything of the agent.
  EXPECT_EQ(bundle_result({good, broken}, agent({}, {"nope"})),
            "module `X` must enable at least one runtime target (build.wasm or "
            "build.native_helper)");
  // The agent's own capability list is checked before its references, so the unknown module "nope"
  // is not reported.
  EXPECT_EQ(bundle_result({good}, agent({}, {"nope"})),
            "agent `A` must declare at least one capability");
  // Having no references is not an error in itself. Neither capability is covered, and the first
  // in the agent's order is named.
  EXPECT_EQ(bundle_result({}, agent({"A", "B"}, {})),
            "agent capability `A` is not covered by referenced semantic modules");
  EXPECT_EQ(bundle_result({}, agent({"A"}, {"M"})), "agent references unknown module `M`");
  // Every entry is looked up before any coverage.
  EXPECT_EQ(bundle_result({good}, agent({"Z"}, {"M", "Q"})), "agent references unknown module `Q`");

  // M covers A, so the only fault left is the agent's governance, a tenant scope without
  // tenant_id. Setting that field makes the same bundle pass.
  auto g = agent({"A"}, {"M"});
  g.governance = model::GovernanceSection{};
  g.governance->identity_scope = "tenant";
  EXPECT_EQ(bundle_result({good}, g),
            "governance.identity_scope=tenant must set tenant_id and must not set "
            "workspace_scope or repo_scope");
  g.governance->tenant_id = "t";
  EXPECT_EQ(bundle_result({good}, g), "ok");
}

// Only modules whose id the agent references count towards coverage: U offers B but is not
// referenced. Capability names are compared with case.
TEST(ValidateBundle, Coverage) {
  const auto a_only = module("M", ModuleKind::Work, true, false, {"A"});
  const auto b_elsewhere = module("U", ModuleKind::Work, true, false, {"B"});
  EXPECT_EQ(bundle_result({a_only, b_elsewhere}, agent({"A", "B"}, {"M"})),
            "agent capability `B` is not covered by referenced semantic modules");
  const auto lower_case = module("M", ModuleKind::Work, true, false, {"a"});
  EXPECT_EQ(bundle_result({lower_case}, agent({"A"}, {"M"})),
            "agent capability `A` is not covered by referenced semantic modules");
  // Two modules of one id pool their capabilities.
  const auto b_same_id = module("M", ModuleKind::Control, false, true, {"B"});
  // The capability_coverage of a lowered bundle differs here: it judges only the first module of
  // an id, so B would have an empty list although this check passes.
  EXPECT_EQ(bundle_result({a_only, b_same_id}, agent({"A", "B"}, {"M"})), "ok");
}

}  // namespace
