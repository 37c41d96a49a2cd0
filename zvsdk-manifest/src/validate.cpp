/*
 * Decides whether a set of manifests may be lowered, returning the first rule broken as a
 * ValidationError that can word its own message. validate_bundle runs validate_module over the
 * given modules, then tests the agent against them, and both end with validate_governance for a
 * section that is present. Since the first failure ends the run, the order of the tests decides
 * which error a user sees. The functions keep no state between calls.
 */
#include "zvsdk-manifest/validate.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "zvsdk-package/governance.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zvsdk_manifest::validate {

using zvsdk_package::governance::identity_scope_fault;
using zvsdk_package::governance::scope_fault_message;

namespace {

using Kind = ValidationError::Kind;

// Leaves scope at its default, so it does not suit IdentityScope; validate_governance builds that
// error itself.
std::unexpected<ValidationError> fail(Kind kind, std::string subject = {}, std::string list = {}) {
  return std::unexpected(ValidationError{kind, std::move(subject), std::move(list)});
}

// The code points of the Unicode White_Space property.
bool is_white_space(char32_t c) {
  // The range from 0x2000 ends at 0x200A, so the zero width space 0x200B counts as content.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string ValidationError::message() const {
  switch (kind) {
    case Kind::NoRuntimeTarget:
      return fmt::format(
          "module `{}` must enable at least one runtime target (build.wasm or "
          "build.native_helper)",
          subject);
    case Kind::ModuleNoCapabilities:
      return fmt::format("module `{}` must declare at least one capability", subject);
    case Kind::AgentNoCapabilities:
      return fmt::format("agent `{}` must declare at least one capability", subject);
    case Kind::UnknownModule:
      return fmt::format("agent references unknown module `{}`", subject);
    case Kind::UncoveredCapability:
      return fmt::format("agent capability `{}` is not covered by referenced semantic modules",
                         subject);
    case Kind::SubstrateWasm:
      return fmt::format(
          "substrate modules may not enable build.wasm; `{}` modules are platform bridges "
          "without a WASM target path",
          subject);
    case Kind::EmptyIoType:
      return fmt::format("module `{}` has empty type string in io.{}", subject, list);
    case Kind::IdentityScope:
      return std::string(scope_fault_message(scope));
    case Kind::EmptySourceOwnerRepo:
      // The one kind with a fixed text; it leaves the switch for the final return.
      break;
  }
  return "governance.source_owner_repo must not be empty when governance metadata is present";
}

// Stops at the first code point that is not white space, so no trimming or copying is needed. A
// no-break space followed by a plain space moves pos from 0 to 2 to 3, the end of the text, and
// gives true. Empty text is blank too.
bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = support::utf8::decode(text, pos);
    if (!c || !is_white_space(c->code_point)) return false;
    pos += c->length;
  }
  return true;
}

std::expected<void, ValidationError> validate_governance(
    const model::GovernanceSection& governance) {
  // A missing owner is accepted; only one that is present with zero length fails.
  if (governance.source_owner_repo && governance.source_owner_repo->empty()) {
    return fail(Kind::EmptySourceOwnerRepo);
  }
  // Only the scope's own text is passed on; for the other three the rule sees whether they are
  // set, not what they contain.
  auto fault = identity_scope_fault(governance.identity_scope, governance.tenant_id.has_value(),
                                    governance.workspace_scope.has_value(),
                                    governance.repo_scope.has_value());
  if (fault) return std::unexpected(ValidationError{Kind::IdentityScope, {}, {}, *fault});
  return {};
}

std::expected<void, ValidationError> validate_module(const model::SemanticModuleManifest& module) {
  const std::string& id = module.module.id;
  // Tested before the substrate rule, so a substrate module with neither target is reported as
  // having no target. With native_helper alone it passes both tests.
  if (!module.build.wasm && !module.build.native_helper) return fail(Kind::NoRuntimeTarget, id);
  if (module.module.capabilities.empty()) return fail(Kind::ModuleNoCapabilities, id);
  if (module.module.kind == model::ModuleKind::Substrate && module.build.wasm) {
    return fail(Kind::SubstrateWasm, std::string(model::to_string(module.module.kind)));
  }
  if (module.io) {
    for (const std::string& name : module.io->inputs) {
      if (is_blank(name)) return fail(Kind::EmptyIoType, id, "inputs");
    }
    for (const std::string& name : module.io->outputs) {
      if (is_blank(name)) return fail(Kind::EmptyIoType, id, "outputs");
    }
  }
  if (module.governance) return validate_governance(*module.governance);
  return {};
}

std::expected<void, ValidationError> validate_bundle(
    std::span<const model::SemanticModuleManifest> modules, const model::AgentManifest& agent) {
  for (const model::SemanticModuleManifest& module : modules) {
    // Module errors are passed on unchanged, and no agent test runs until each module has passed.
    if (auto checked = validate_module(module); !checked) return checked;
  }
  const std::vector<std::string>& capabilities = agent.agent.capabilities;
  if (capabilities.empty()) return fail(Kind::AgentNoCapabilities, agent.agent.id);
  // Without referenced modules nothing can be covered, so the first capability is named. front()
  // is valid because the line above has ruled out an empty list.
  if (agent.modules.empty()) return fail(Kind::UncoveredCapability, capabilities.front());

  // Every given module of an id counts, so the capabilities of all modules of each referenced id
  // are pooled.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_id;
  // Indices are collected for each id instead of keeping one module. This differs from
  // lower_bundle, which takes coverage from the first module of an id.
  for (std::size_t i = 0; i < modules.size(); ++i) by_id[modules[i].module.id].push_back(i);
  std::vector<bool> referenced(modules.size(), false);
  std::unordered_set<std::string_view> provided;
  for (const model::AgentModuleRef& entry : agent.modules) {
    const auto found = by_id.find(entry.id);
    // The loop finishes before coverage is judged, so an unknown module is reported ahead of an
    // uncovered capability.
    if (found == by_id.end()) return fail(Kind::UnknownModule, entry.id);
    for (std::size_t i : found->second) {
      // An id referenced twice would otherwise have its capabilities pooled again, with the same
      // result but repeated work.
      if (referenced[i]) continue;
      referenced[i] = true;
      for (const std::string& capability : modules[i].module.capabilities) {
        provided.insert(capability);
      }
    }
  }
  for (const std::string& capability : capabilities) {
    // Capabilities are tested in the agent's order: with a, b and c declared and only a provided,
    // the error names b.
    if (!provided.contains(capability)) return fail(Kind::UncoveredCapability, capability);
  }
  if (agent.governance) return validate_governance(*agent.governance);
  return {};
}

}  // namespace zvsdk_manifest::validate
