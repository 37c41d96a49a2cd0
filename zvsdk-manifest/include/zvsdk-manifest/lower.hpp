// Lowering an agent manifest and its module manifests into the admission bundle, the
// machine-readable JSON form of the set. The operations do not check their input: callers run
// validate_bundle first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/json_write.hpp"
#include "zvsdk-manifest/model.hpp"

namespace zvsdk_manifest::lower {

using support::json::Value;

// Maps keyed by module id or capability come out in the byte order of their keys.
using StringListMap = std::map<std::string, std::vector<std::string>>;

struct LoweredBundle {
  std::vector<Value> module_declarations;  // one object per given module, in the given order
  Value agent_declaration;
  StringListMap capability_coverage;  // agent capability -> referenced module ids providing it
  StringListMap skill_module_links;   // module id -> skills
  std::map<std::string, Value> io_declarations;  // module id -> {"inputs", "outputs"}
};

struct AdmissionBundleGovernance {
  Value agent;                           // the agent's governance object, or {}
  std::map<std::string, Value> modules;  // module id -> governance object
};

struct AdmissionBundle {
  std::uint32_t version = 1;
  std::vector<Value> module_declarations;
  Value agent_declaration;
  StringListMap module_runtime_targets;           // module id -> "wasm", "native_helper"
  std::vector<std::string> guest_abi_interfaces;  // "AgentTask", "AgentLedger" or empty
  std::vector<std::string> capabilities;
  StringListMap skill_module_links;
  StringListMap capability_coverage;
  std::map<std::string, Value> io_declarations;
  std::optional<AdmissionBundleGovernance> package_governance;
};

LoweredBundle lower_bundle(std::span<const model::SemanticModuleManifest> modules,
                           const model::AgentManifest& agent);

// The seven governance keys in byte order; unset strings are null.
std::optional<Value> governance_to_json(const std::optional<model::GovernanceSection>& governance);

AdmissionBundle build_admission_bundle(std::span<const model::SemanticModuleManifest> modules,
                                       const model::AgentManifest& agent);

// The bundle as one JSON object in its fixed key order.
Value to_json(const AdmissionBundle& bundle);
Value to_json(const AdmissionBundleGovernance& governance);
// The pretty text, without a final newline.
std::string write_admission_bundle(const AdmissionBundle& bundle);
// The same text; the declarations are moved into the document rather than copied.
std::string write_admission_bundle(AdmissionBundle&& bundle);

}  // namespace zvsdk_manifest::lower
