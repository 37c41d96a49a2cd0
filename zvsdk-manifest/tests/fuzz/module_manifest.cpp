// semantic-module.toml: any text read as a module manifest or refused with an error. A module
// that reads is validated; a valid one is lowered with an agent that uses it and built into a
// package.
#include <cstdint>
#include <span>

#include "built_package.hpp"
#include "support/testing/fuzz.hpp"
#include "zvsdk-manifest/lower.hpp"
#include "zvsdk-manifest/model.hpp"
#include "zvsdk-manifest/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = support::testing::fuzz;
  namespace manifest = zvsdk_manifest;
  auto module = manifest::model::read_module_manifest(fuzz::bytes(data, size));
  if (!module) {
    (void)module.error().message();
    return 0;
  }
  if (auto valid = manifest::validate::validate_module(*module); !valid) {
    (void)valid.error().message();
    return 0;
  }
  manifest::model::AgentManifest agent;
  agent.agent = {"ob.ai.agent.fuzz", "0.1.0", "assistant", module->module.capabilities};
  agent.modules = {{module->module.id}};
  const std::span modules(&*module, 1);
  if (auto valid = manifest::validate::validate_bundle(modules, agent); valid) {
    (void)manifest::lower::write_admission_bundle(
        manifest::lower::build_admission_bundle(modules, agent));
  } else {
    (void)valid.error().message();
  }

  fuzz_check::built_package(zvsdk_package::build::build_module_package(*module));
  return 0;
}
