#include "zvpkg-cli/cmd/package_run.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "zorvane-core/package/acquire.hpp"
#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/inventory.hpp"
#include "zorvane-core/package/planner.hpp"
#include "zvpkg-cli/cmd/listing.hpp"
#include "zvpkg-cli/cmd/plan.hpp"
#include "zvpkg-cli/registries.hpp"

namespace zvpkg::cmd::package_run {

namespace planner = zorvane_core::package::planner;
using zorvane_core::error::plain;
using zorvane_core::package::acquire::AcquisitionRegistry;
using zorvane_core::package::activation::ActivationRegistry;
using zorvane_core::package::admission::AdmissionRegistry;
using zorvane_core::package::inventory::PackageInventory;

Result preview_gate(std::string_view feature, std::ostream& err) {
  // getenv gives null for an unset variable, so that is ruled out before strcmp. Only the exact
  // text "1" opens the gate; "true" or "01" does not.
  const char* preview = std::getenv("ZORVANE_PREVIEW");
  if (preview != nullptr && std::strcmp(preview, "1") == 0) return {};
  // The hint goes to the error stream at once, while the refusal itself is returned for the caller
  // to report.
  err << "hint: Set ZORVANE_PREVIEW=1 to enable preview features\n";
  return std::unexpected(zorvane_core::error::plain(
      fmt::format("'{}' is not yet available (preview feature)", feature)));
}

// Takes the same steps as run_apply up to the printed plan, so with unchanged files it shows what
// an apply would do. The acquisition registry is not needed for that and is not loaded.
Result run_plan(const package::PlanArgs& args, const paths::PlanPaths& paths, Console& console) {
  auto world = plan::load_world_config(args.world);
  if (!world) return std::unexpected(std::move(world.error()));
  auto loaded = registries::load(paths);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto actions = planner::build_plan(world->packages, loaded->inventory, loaded->admissions,
                                     loaded->activations);
  if (!actions) return std::unexpected(plain(actions.error()));
  plan::print_plan(*actions, world->packages.size(), console);
  return {};
}

Result run_list(const package::PkgListArgs& args, const paths::RegistryPaths& paths,
                Console& console) {
  auto loaded = registries::load(paths);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  listing::Listing selected = listing::Listing::All;
  // The word is looked up after the registries are loaded, so a registry that fails is reported
  // before an unknown filter. Without a filter the listing covers all packages.
  if (args.state) {
    auto named = listing::listing_for(*args.state);
    if (!named) {
      return std::unexpected(plain(fmt::format("unknown asset state filter: {}", *args.state)));
    }
    selected = *named;
  }
  console.out << listing::render_listing(selected, loaded->inventory, loaded->admissions,
                                         loaded->activations);
  return {};
}

// The inventory's lines go out before the other registries are read; a registry that fails
// then ends the command after them.
Result run_show(const package::ShowArgs& args, const paths::HandoffPaths& paths, Console& console) {
  auto inventory = PackageInventory::load(paths.inventory);
  if (!inventory) return std::unexpected(plain(inventory.error()));
  auto record = inventory->find(args.package_id, args.version);
  if (!record) return std::unexpected(plain(record.error()));
  const std::string& id = (*record)->package_id;
  const std::string& version = (*record)->version;
  console.out << listing::show_record(**record);

  auto acquisitions = AcquisitionRegistry::load(paths.acquisition_registry);
  if (!acquisitions) return std::unexpected(plain(acquisitions.error()));
  console.out << listing::show_acquisition(acquisitions->find(id, version));
  auto admissions = AdmissionRegistry::load(paths.admission);
  if (!admissions) return std::unexpected(plain(admissions.error()));
  console.out << listing::show_certification(admissions->find(id, version));
  auto activations = ActivationRegistry::load(paths.authorization);
  if (!activations) return std::unexpected(plain(activations.error()));
  console.out << listing::show_authorization(activations->find(id, version));
  return {};
}

}  // namespace zvpkg::cmd::package_run
