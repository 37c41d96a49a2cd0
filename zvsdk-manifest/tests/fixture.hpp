// Small manifest records for the validation and lowering tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zvsdk-manifest/model.hpp"

namespace zvsdk_manifest::fixture {

// A module with ontology "c"/"t", version "1" and no skills, io, runtime or governance.
inline model::SemanticModuleManifest module(std::string id, model::ModuleKind kind, bool wasm,
                                            bool native, std::vector<std::string> capabilities) {
  model::SemanticModuleManifest m;
  m.module = {std::move(id), "1", kind, std::move(capabilities), {}};
  m.ontology = {"c", "t"};
  m.build = {wasm, native};
  return m;
}

// Agent "A", version "1", category "worker", referencing the given module ids.
inline model::AgentManifest agent(std::vector<std::string> capabilities,
                                  std::vector<std::string> refs) {
  model::AgentManifest a;
  a.agent = {"A", "1", "worker", std::move(capabilities)};
  for (std::string& id : refs) a.modules.push_back({std::move(id)});
  return a;
}

}  // namespace zvsdk_manifest::fixture
