// agent.toml: any text read as an agent manifest or refused with an error. An agent that reads
// is checked as the bundle check sees an agent without modules, and built into a package.
#include <cstdint>

#include "built_package.hpp"
#include "support/testing/fuzz.hpp"
#include "zvsdk-manifest/model.hpp"
#include "zvsdk-manifest/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = support::testing::fuzz;
  namespace manifest = zvsdk_manifest;
  auto agent = manifest::model::read_agent_manifest(fuzz::bytes(data, size));
  if (!agent) {
    (void)agent.error().message();
    return 0;
  }
  if (auto valid = manifest::validate::validate_bundle({}, *agent); !valid) {
    (void)valid.error().message();
  }
  fuzz_check::built_package(zvsdk_package::build::build_agent_package(*agent));
  return 0;
}
