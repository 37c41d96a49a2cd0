/*
 * Turns the parsed options of zvpkg subcommands into the sets of file paths that their run
 * functions take. The inventory path is settled first, from the option or the installed default,
 * and the admission, authorization, acquisition and cache paths are then derived from it, so
 * pointing a command at another inventory moves these along. The store path does not follow the
 * inventory. The overloads of resolve share the templates above them, which accept any argument
 * struct that has the options they read.
 */
#include "zvpkg-cli/paths.hpp"

#include "zorvane-core/package/acquire.hpp"
#include "zorvane-core/package/install.hpp"
#include "zorvane-core/package/paths.hpp"

namespace zvpkg::paths {

namespace {

namespace acquire = zorvane_core::package::acquire;
namespace install = zorvane_core::package::install;
using namespace cmd::package;

// The three registries that list, show, authorize, render-nixos-handoff, plan and apply read.
template <class Args>
RegistryPaths registries(const Args& args) {
  RegistryPaths paths{.inventory = inventory_path(args.inventory)};
  // Reads paths.inventory, which is why the inventory is set in the initializer and the dependent
  // paths are assigned afterwards.
  paths.admission = admission_path(args.admission, paths.inventory);
  paths.authorization = authorization_path(paths.inventory);
  return paths;
}

// plan and apply: the same four options.
template <class Args>
PlanPaths world_paths(const Args& args) {
  PlanPaths paths{.inventory = inventory_path(args.inventory), .store = store_path(args.store_dir)};
  paths.admission = admission_path(args.admission, paths.inventory);
  paths.authorization = authorization_path(paths.inventory);
  return paths;
}

HandoffPaths with_acquisition(RegistryPaths paths) {
  // Computed before the moves below, which leave paths.inventory with unspecified content.
  std::string acquisition = acquire::default_acquisition_registry_path(paths.inventory);
  return {std::move(paths.inventory), std::move(paths.admission), std::move(paths.authorization),
          std::move(acquisition)};
}

}  // namespace

std::string inventory_path(const std::optional<std::string>& option) {
  return option ? *option : install::default_inventory_path();
}

std::string store_path(const std::optional<std::string>& option) {
  return option ? *option : install::default_store_path();
}

// A given option wins whatever the inventory is; the inventory matters just for the fallback.
std::string admission_path(const std::optional<std::string>& option, std::string_view inventory) {
  return option ? *option : zorvane_core::package::paths::beside(inventory, "admission.json");
}

// Takes no option: the authorization registry is tied to the inventory and cannot be chosen
// separately here.
std::string authorization_path(std::string_view inventory) {
  return zorvane_core::package::paths::beside(inventory, "authorization.json");
}

PlanPaths resolve(const PlanArgs& args) {
  return world_paths(args);
}

ApplyPaths resolve(const ApplyArgs& args) {
  PlanPaths plan = world_paths(args);
  // The acquisition registry and the cache both derive from plan.inventory, so they are worked out
  // before it is moved into the result.
  std::string acquisition = acquire::default_acquisition_registry_path(plan.inventory);
  std::string cache = acquire::default_acquire_cache_dir(plan.inventory);
  return {std::move(plan.inventory),     std::move(plan.store),  std::move(plan.admission),
          std::move(plan.authorization), std::move(acquisition), std::move(cache)};
}

HandoffPaths resolve(const RenderNixosHandoffArgs& args) {
  return with_acquisition(registries(args));
}

RegistryPaths resolve(const PkgListArgs& args) {
  return registries(args);
}

HandoffPaths resolve(const ShowArgs& args) {
  return with_acquisition(registries(args));
}

RegisterPaths resolve(const RegisterArgs& args) {
  RegisterPaths paths{.inventory = inventory_path(args.inventory)};
  paths.store = store_path(args.store_dir);
  return paths;
}

CertifyPaths resolve(const CertifyArgs& args) {
  CertifyPaths paths{.inventory = inventory_path(args.inventory)};
  paths.admission = admission_path(args.admission, paths.inventory);
  return paths;
}

RegistryPaths resolve(const AuthorizeArgs& args) {
  return registries(args);
}

}  // namespace zvpkg::paths
