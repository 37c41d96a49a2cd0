// The inventory and the two registries that most commands read together.
#pragma once

#include <expected>
#include <filesystem>

#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/inventory.hpp"
#include "zvpkg-cli/flow.hpp"

namespace zvpkg::registries {

struct Governed {
  zorvane_core::package::inventory::PackageInventory inventory;
  zorvane_core::package::admission::AdmissionRegistry admissions;
  zorvane_core::package::activation::ActivationRegistry activations;
};

// Loaded in this order; the first failure is the result, with its text unchanged. A missing file
// is an empty registry.
std::expected<Governed, ZorvaneError> load(const std::filesystem::path& inventory,
                                           const std::filesystem::path& admission,
                                           const std::filesystem::path& authorization);

// From the resolved paths of a command.
template <class Paths>
std::expected<Governed, ZorvaneError> load(const Paths& paths) {
  return load(paths.inventory, paths.admission, paths.authorization);
}

}  // namespace zvpkg::registries
