// Whether module manifests and an agent manifest form an admissible set. Every check runs a fixed
// sequence of tests and returns the first failure.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "zvsdk-manifest/model.hpp"
#include "zvsdk-package/governance.hpp"

namespace zvsdk_manifest::validate {

struct ValidationError {
  enum class Kind {
    NoRuntimeTarget,       // module id
    ModuleNoCapabilities,  // module id
    AgentNoCapabilities,   // agent id
    UnknownModule,         // id of the [[modules]] entry
    UncoveredCapability,   // the agent capability
    SubstrateWasm,         // the module kind as text: "substrate"
    EmptyIoType,           // module id, then "inputs" or "outputs"
    IdentityScope,         // scope
    EmptySourceOwnerRepo,
  };
  Kind kind = Kind::NoRuntimeTarget;
  std::string subject;  // the first value of the message, when the kind has one
  std::string list;     // EmptyIoType: "inputs" or "outputs"
  zvsdk_package::governance::ScopeFault scope{};  // IdentityScope: the rule broken

  // The message alone: no prefix, no full stop, no line end.
  std::string message() const;

  bool operator==(const ValidationError&) const = default;
};

// One module: runtime target, capabilities, substrate without WASM, io type names not blank,
// then its governance section.
std::expected<void, ValidationError> validate_module(const model::SemanticModuleManifest& module);

// Every module in order, then the agent: capabilities, referenced modules given, capabilities
// covered by referenced modules, then its governance section.
std::expected<void, ValidationError> validate_bundle(
    std::span<const model::SemanticModuleManifest> modules, const model::AgentManifest& agent);

// The identity-scope rules of a present governance section.
std::expected<void, ValidationError> validate_governance(
    const model::GovernanceSection& governance);

// True when nothing is left of the text after removing Unicode White_Space at both ends
// (invalid UTF-8 counts as content).
bool is_blank(std::string_view text);

}  // namespace zvsdk_manifest::validate
