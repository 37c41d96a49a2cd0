/*
 * Lowers a set of manifests into the admission bundle and writes that bundle as JSON text.
 * lower_bundle builds the declarations and the per-module and per-capability maps;
 * build_admission_bundle moves those results into the final record and adds runtime targets, guest
 * interfaces and governance. The to_json functions turn the records into JSON values through the
 * tables below, and write_admission_bundle prints them. When several modules share an id,
 * capability coverage follows the first of them, while the maps keyed by module id are overwritten
 * by later ones.
 */
#include "zvsdk-manifest/lower.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zvsdk_manifest::lower {

namespace json = support::json;
using support::record::field;
using support::record::Table;

namespace {

// Shared by the "io" object inside a module declaration and by io_declarations, so both have the
// same shape.
constexpr Table kIo{
    "IoSection",
    field<&model::IoSection::inputs>("inputs"),
    field<&model::IoSection::outputs>("outputs"),
};

// The governance object of the bundle: keys in byte order, unset texts as null.
constexpr Table kGovernance{
    "GovernanceSection",
    field<&model::GovernanceSection::identity_scope>("identity_scope").null_if_absent(),
    field<&model::GovernanceSection::overlay_of>("overlay_of"),
    field<&model::GovernanceSection::package_role>("package_role").null_if_absent(),
    field<&model::GovernanceSection::repo_scope>("repo_scope").null_if_absent(),
    field<&model::GovernanceSection::source_owner_repo>("source_owner_repo").null_if_absent(),
    field<&model::GovernanceSection::tenant_id>("tenant_id").null_if_absent(),
    field<&model::GovernanceSection::workspace_scope>("workspace_scope").null_if_absent(),
};

constexpr Table kAdmissionBundleGovernance{
    "AdmissionBundleGovernance",
    field<&AdmissionBundleGovernance::agent>("agent"),
    field<&AdmissionBundleGovernance::modules>("modules"),
};

// These keys are not in byte order: version leads, and the rest follow the member order of
// AdmissionBundle.
constexpr Table kAdmissionBundle{
    "AdmissionBundle",
    field<&AdmissionBundle::version>("version"),
    field<&AdmissionBundle::module_declarations>("module_declarations"),
    field<&AdmissionBundle::agent_declaration>("agent_declaration"),
    field<&AdmissionBundle::module_runtime_targets>("module_runtime_targets"),
    field<&AdmissionBundle::guest_abi_interfaces>("guest_abi_interfaces"),
    field<&AdmissionBundle::capabilities>("capabilities"),
    field<&AdmissionBundle::skill_module_links>("skill_module_links"),
    field<&AdmissionBundle::capability_coverage>("capability_coverage"),
    field<&AdmissionBundle::io_declarations>("io_declarations"),
    field<&AdmissionBundle::package_governance>("package_governance"),
};

Value io_object(const model::IoSection& io) {
  return json::write_record(io, kIo);
}

// Keys in byte order.
Value module_declaration(const model::SemanticModuleManifest& module) {
  // The assignments below follow the byte order of the keys; "@" (0x40) sorts before the lowercase
  // letters, which puts "@context" and "@type" first. A new key belongs at its sorted place.
  Value out = Value::object();
  out["@context"] = module.ontology.context;
  out["@type"] = module.ontology.type;
  out["capabilities"] = json::to_value(module.module.capabilities);
  out["id"] = module.module.id;
  // Without an [io] section the key is left out, while a present but empty section still yields an
  // object.
  if (module.io) out["io"] = io_object(*module.io);
  out["kind"] = std::string(model::to_string(module.module.kind));
  // A [runtime] section with neither text set is treated like a missing one, so no empty "runtime"
  // object appears.
  if (module.runtime && (module.runtime->llm_backend || module.runtime->llm_model_class)) {
    Value runtime = Value::object();
    if (module.runtime->llm_backend) runtime["llm_backend"] = *module.runtime->llm_backend;
    if (module.runtime->llm_model_class) {
      runtime["llm_model_class"] = *module.runtime->llm_model_class;
    }
    out["runtime"] = std::move(runtime);
  }
  out["skills"] = json::to_value(module.module.skills);
  out["version"] = module.module.version;
  return out;
}

Value agent_declaration(const model::AgentManifest& agent) {
  Value out = Value::object();
  out["capabilities"] = json::to_value(agent.agent.capabilities);
  out["category"] = agent.agent.category;
  out["id"] = agent.agent.id;
  Value modules = Value::array();
  // Each entry is reduced to its bare id; order and repeats stay as the agent manifest gives them.
  for (const model::AgentModuleRef& entry : agent.modules) modules.push_back(entry.id);
  out["modules"] = std::move(modules);
  out["version"] = agent.agent.version;
  return out;
}

}  // namespace

LoweredBundle lower_bundle(std::span<const model::SemanticModuleManifest> modules,
                           const model::AgentManifest& agent) {
  LoweredBundle out;
  out.module_declarations.reserve(modules.size());
  for (const model::SemanticModuleManifest& module : modules) {
    out.module_declarations.push_back(module_declaration(module));
  }
  out.agent_declaration = agent_declaration(agent);

  // Coverage judges the first given module of each id only. For each such module, the coverage
  // lists of the agent capabilities that it provides, once each; every entry naming the module
  // then appends its id to those lists.
  std::unordered_map<std::string_view, std::vector<std::string>*> coverage_of;
  for (const std::string& capability : agent.agent.capabilities) {
    // Indexing the map creates the entry, so a capability that no module provides still comes out
    // with an empty list. The stored pointers stay valid because std::map does not move its values
    // when more keys are inserted.
    coverage_of.try_emplace(capability, &out.capability_coverage[capability]);
  }
  std::unordered_map<std::string_view, std::vector<std::vector<std::string>*>> lists_of_id;
  for (const model::SemanticModuleManifest& module : modules) {
    // The views used as keys point into the caller's manifests, which outlive this function's
    // maps. A repeated id finds its entry already there and is skipped.
    const auto [lists, first] = lists_of_id.try_emplace(module.module.id);
    if (!first) continue;
    std::unordered_set<std::string_view> seen;
    for (const std::string& capability : module.module.capabilities) {
      const auto covered = coverage_of.find(capability);
      // The seen set keeps a module that lists a capability twice from getting two pointers to the
      // same list, which would append its id twice for one entry.
      if (covered != coverage_of.end() && seen.insert(capability).second) {
        lists->second.push_back(covered->second);
      }
    }
  }
  // With agent capabilities a and b, m1 providing a, m2 providing a and b, and entries m2 then m1,
  // the result is a: [m2, m1] and b: [m2]. The order is that of the entries, not of the given
  // modules, and an id named twice is appended twice.
  for (const model::AgentModuleRef& entry : agent.modules) {
    const auto found = lists_of_id.find(entry.id);
    // An id without a given module adds nothing here; validate_bundle is what reports it, as
    // UnknownModule.
    if (found == lists_of_id.end()) continue;
    for (std::vector<std::string>* covering : found->second) covering->push_back(entry.id);
  }

  // Of several modules with one id the last one's entry remains.
  for (const model::SemanticModuleManifest& module : modules) {
    out.skill_module_links.insert_or_assign(module.module.id, module.module.skills);
    // A later module of the same id that has no [io] section leaves the earlier module's entry in
    // place.
    if (module.io) out.io_declarations.insert_or_assign(module.module.id, io_object(*module.io));
  }
  return out;
}

// No section gives no value at all, whereas a present section with nothing set gives an object
// with null texts. build_admission_bundle relies on this difference.
std::optional<Value> governance_to_json(const std::optional<model::GovernanceSection>& governance) {
  if (!governance) return std::nullopt;
  return json::write_record(*governance, kGovernance);
}

AdmissionBundle build_admission_bundle(std::span<const model::SemanticModuleManifest> modules,
                                       const model::AgentManifest& agent) {
  LoweredBundle lowered = lower_bundle(modules, agent);
  AdmissionBundle out;
  out.version = 1;
  out.module_declarations = std::move(lowered.module_declarations);
  out.agent_declaration = std::move(lowered.agent_declaration);

  bool guest = false;
  for (const model::SemanticModuleManifest& module : modules) {
    std::vector<std::string> targets;
    if (module.build.wasm) targets.emplace_back("wasm");
    if (module.build.native_helper) targets.emplace_back("native_helper");
    // The entry is written even when neither target is enabled, so each given module id has a key.
    out.module_runtime_targets.insert_or_assign(module.module.id, std::move(targets));
    // One work module built for WASM is enough; control modules and native-only work modules do
    // not bring in the guest interfaces.
    if (module.module.kind == model::ModuleKind::Work && module.build.wasm) guest = true;
  }
  if (guest) out.guest_abi_interfaces = {"AgentTask", "AgentLedger"};
  out.capabilities = agent.agent.capabilities;
  out.skill_module_links = std::move(lowered.skill_module_links);
  out.capability_coverage = std::move(lowered.capability_coverage);
  out.io_declarations = std::move(lowered.io_declarations);

  std::map<std::string, Value> module_governance;
  for (const model::SemanticModuleManifest& module : modules) {
    if (auto object = governance_to_json(module.governance)) {
      module_governance.insert_or_assign(module.module.id, std::move(*object));
    }
  }
  std::optional<Value> agent_governance = governance_to_json(agent.governance);
  // The section appears as soon as the agent or one module has governance. If only modules have
  // it, the agent part is an empty object rather than null.
  if (agent_governance || !module_governance.empty()) {
    out.package_governance =
        AdmissionBundleGovernance{agent_governance ? std::move(*agent_governance) : Value::object(),
                                  std::move(module_governance)};
  }
  return out;
}

Value to_json(const AdmissionBundleGovernance& governance) {
  return json::write_record(governance, kAdmissionBundleGovernance);
}

Value to_json(const AdmissionBundle& bundle) {
  return json::write_record(bundle, kAdmissionBundle);
}

std::string write_admission_bundle(const AdmissionBundle& bundle) {
  return support::json::write_pretty(to_json(bundle));
}

// Takes the declarations out before to_json, which reads its bundle by const reference and so
// cannot move from it. The caller's bundle is left without them.
std::string write_admission_bundle(AdmissionBundle&& bundle) {
  Value modules(std::move(bundle.module_declarations));
  Value agent = std::move(bundle.agent_declaration);
  bundle.module_declarations.clear();
  bundle.agent_declaration = nullptr;
  // This writes an empty list and a null under the two declaration keys, so the assignments that
  // follow fill keys that already stand in their place.
  Value out = to_json(bundle);
  out["module_declarations"] = std::move(modules);
  out["agent_declaration"] = std::move(agent);
  return support::json::write_pretty(out);
}

}  // namespace zvsdk_manifest::lower
