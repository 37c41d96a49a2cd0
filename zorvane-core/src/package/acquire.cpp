#include "zorvane-core/package/acquire.hpp"

#include "zorvane-core/package/paths.hpp"

namespace zorvane_core::package::acquire {

std::string default_acquire_cache_dir(std::string_view inventory_path) {
  return paths::beside(inventory_path, "acquire-cache");
}

std::string default_acquisition_registry_path(std::string_view inventory_path) {
  return paths::beside(inventory_path, "acquisition.json");
}

}  // namespace zorvane_core::package::acquire
