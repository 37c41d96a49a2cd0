// acquisition.json, the acquisition registry: any bytes load or fail with an error; what loads is
// saved, loads back the same and saves again to the same bytes.
#include <cstdint>

#include "support/testing/fuzz.hpp"
#include "zorvane-core/package/acquire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = support::testing::fuzz;
  using zorvane_core::package::acquire::AcquisitionRegistry;
  fuzz::save_round_trip(
      fuzz::bytes(data, size), [](const auto& path) { return AcquisitionRegistry::load(path); },
      &AcquisitionRegistry::records);
  return 0;
}
