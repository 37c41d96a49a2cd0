// inventory.json, the package inventory: any bytes load or fail with an error; what loads is saved,
// loads back the same and saves again to the same bytes.
#include <cstdint>

#include "support/testing/fuzz.hpp"
#include "zorvane-core/package/inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = support::testing::fuzz;
  using zorvane_core::package::inventory::PackageInventory;
  fuzz::save_round_trip(
      fuzz::bytes(data, size), [](const auto& path) { return PackageInventory::load(path); },
      &PackageInventory::packages);
  return 0;
}
