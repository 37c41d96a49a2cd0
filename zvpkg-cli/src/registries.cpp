/*
 * Loads the inventory, admission and authorization registries from their paths and hands them back
 * together as one Governed, or returns the first error met.
 */
#include "zvpkg-cli/registries.hpp"

namespace zvpkg::registries {

using zorvane_core::error::plain;

std::expected<Governed, ZorvaneError> load(const std::filesystem::path& inventory,
                                           const std::filesystem::path& admission,
                                           const std::filesystem::path& authorization) {
  // The order decides which error is seen: if both the inventory and the admission file are
  // damaged, the inventory's error is reported and the admission file is not loaded.
  auto packages = zorvane_core::package::inventory::PackageInventory::load(inventory);
  if (!packages) return std::unexpected(plain(packages.error()));
  auto admissions = zorvane_core::package::admission::AdmissionRegistry::load(admission);
  if (!admissions) return std::unexpected(plain(admissions.error()));
  auto activations = zorvane_core::package::activation::ActivationRegistry::load(authorization);
  if (!activations) return std::unexpected(plain(activations.error()));
  return Governed{std::move(*packages), std::move(*admissions), std::move(*activations)};
}

}  // namespace zvpkg::registries
