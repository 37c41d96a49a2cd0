// Artifact acquisition: a package archive from a local file or an OCI registry, and the acquire
// cache that holds pulled archives.
#pragma once

#include <string>
#include <string_view>

namespace zorvane_core::package::acquire {

// "acquire-cache" in the directory of `inventory_path` ("." when the path has no parent).
std::string default_acquire_cache_dir(std::string_view inventory_path);

// "acquisition.json" in the directory of `inventory_path` ("." when the path has no parent).
std::string default_acquisition_registry_path(std::string_view inventory_path);

}  // namespace zorvane_core::package::acquire
