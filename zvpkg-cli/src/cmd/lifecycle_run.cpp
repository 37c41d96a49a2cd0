#include "zvpkg-cli/cmd/lifecycle_run.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/install.hpp"
#include "zorvane-core/package/inventory.hpp"
#include "zvpkg-cli/registries.hpp"

namespace zvpkg::cmd::lifecycle_run {

namespace activation = zorvane_core::package::activation;
namespace admission = zorvane_core::package::admission;
namespace install = zorvane_core::package::install;
using zorvane_core::error::plain;
using zorvane_core::package::inventory::PackageInventory;

Result run_register(const lifecycle::RegisterArgs& args, const paths::RegisterPaths& paths,
                    Console& console) {
  // The install saves the inventory itself; no registry is touched.
  auto record = install::install_package(args.file, paths.inventory, paths.store);
  if (!record) return std::unexpected(plain(record.error()));
  console.out << fmt::format(
      "registered: {}@{}\npackage-lifecycle-state: registered\ninventory: {}\nstore: {}\n"
      "runtime-execution: not performed\n",
      support::utf8::printable(record->package_id), support::utf8::printable(record->version),
      paths.inventory, paths.store);
  return {};
}

// Loads just the inventory and the admissions, so the authorization registry plays no part here.
// The summary prints the policy basis held in the returned record, not the argument.
Result run_certify(const lifecycle::CertifyArgs& args, const paths::CertifyPaths& paths,
                   Console& console) {
  auto inventory = PackageInventory::load(paths.inventory);
  if (!inventory) return std::unexpected(plain(inventory.error()));
  auto admissions = admission::AdmissionRegistry::load(paths.admission);
  if (!admissions) return std::unexpected(plain(admissions.error()));
  auto record = admission::certify_package(args.package_id, args.version, args.reason,
                                           args.policy_basis, *inventory, *admissions);
  if (!record) return std::unexpected(plain(record.error()));
  // certify_package has changed only the registry in memory. Without this save the decision would
  // be lost when the command ends.
  if (auto saved = admissions->save(paths.admission); !saved) {
    return std::unexpected(plain(saved.error()));
  }
  console.out << fmt::format(
      "certified: {}@{}\npackage-lifecycle-state: certified\npolicy-basis: {}\nadmission: {}\n"
      "runtime-execution: not performed\n",
      record->package_id, record->version, record->policy_basis, paths.admission);
  return {};
}

Result run_authorize(const lifecycle::AuthorizeArgs& args, const paths::RegistryPaths& paths,
                     Console& console) {
  auto loaded = registries::load(paths);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // No --capability binds every capability of the package.
  std::optional<std::vector<std::string>> bindings;
  // An empty list is left as nullopt and not passed on as an empty vector, because nullopt is what
  // stands for all capabilities.
  if (!args.capabilities.empty()) bindings = args.capabilities;
  auto record = activation::activate_package(args.package_id, args.version, std::move(bindings),
                                             args.resource_profile, loaded->inventory,
                                             loaded->admissions, loaded->activations);
  if (!record) return std::unexpected(plain(record.error()));
  // Only the authorization registry is written back; the inventory and the admissions serve as
  // input.
  if (auto saved = loaded->activations.save(paths.authorization); !saved) {
    return std::unexpected(plain(saved.error()));
  }
  console.out << fmt::format(
      "authorized: {}@{}\npackage-lifecycle-state: authorized\n"
      "package-side authorization: ready\nauthorization-registry: {}\n"
      "runtime-execution: not performed\n",
      record->package_id, record->version, paths.authorization);
  return {};
}

}  // namespace zvpkg::cmd::lifecycle_run
