// refs/skill_assets.json: read, or an error; what was read is written and read back the same.
#include <cstdint>

#include "support/testing/fuzz.hpp"
#include "zvsdk-package/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace model = zvsdk_package::model;
  support::testing::fuzz::round_trip(support::testing::fuzz::bytes(data, size),
                                     model::read_skill_assets, model::write_skill_assets);
  return 0;
}
