/*
 * Finds and loads the world file and renders a list of planned actions for the console. The path
 * comes from the option, the environment or a built-in default, in that order, and leads to a
 * parsed config or a plain error. The printer gets its actions and the entry count from the caller
 * and writes its text in one go. The metadata index is built from a loaded config and keyed by
 * package identity.
 */
#include "zvpkg-cli/cmd/plan.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "zorvane-core/package/identity.hpp"

namespace zvpkg::cmd::plan {

namespace config = zorvane_core::package::config;
namespace identity = zorvane_core::package::identity;
using zorvane_core::error::plain;
using zorvane_core::package::planner::PlanAction;

std::string world_path(const std::optional<std::string>& world) {
  if (world) return *world;
  if (const char* variable = std::getenv("ZVPKG_WORLD_PATH")) return variable;
  return std::string(kDefaultWorldPath);
}

std::expected<config::ZorvaneConfig, ZorvaneError> load_world_config(
    const std::optional<std::string>& world) {
  const std::string path = world_path(world);
  struct stat st {};
  // Checked before the load so that a missing path or a directory gets a message naming the path.
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(plain(fmt::format("world source of truth was not found at {}", path)));
  }
  auto loaded = config::ZorvaneConfig::load(path);
  if (!loaded) return std::unexpected(plain(loaded.error()));
  return std::move(*loaded);
}

void print_plan(const std::vector<PlanAction>& actions, std::size_t world_entries,
                Console& console) {
  std::string text;
  for (const PlanAction& action : actions) {
    if (action.kind == PlanAction::Kind::Fetch && action.acquire.oci) {
      text += "  ! OCI acquisition runs via oras; authenticate with `oras login` before apply.\n";
      break;
    }
  }
  std::size_t to_add = 0;
  std::size_t to_remove = 0;
  std::unordered_set<identity::IdentityView, identity::IdentityHash, identity::IdentityEqual> named;
  for (const PlanAction& action : actions) {
    const bool withdraw = action.kind == PlanAction::Kind::Withdraw;
    // Every kind other than Withdraw counts as an addition, and the count is of actions, not of
    // packages.
    ++(withdraw ? to_remove : to_add);
    named.insert({action.package_id, action.version});
    std::string_view sign = withdraw ? "-" : "+";
    if (console.out_is_terminal) sign = withdraw ? "\x1b[31m-\x1b[0m" : "\x1b[32m+\x1b[0m";
    fmt::format_to(std::back_inserter(text), "  {} {:<10} {} v{}\n", sign,
                   zorvane_core::package::planner::kind_word(action.kind), action.package_id,
                   action.version);
  }
  // With 5 entries and 2 distinct identities named, 3 are unchanged. A plan naming more identities
  // than there are entries gives 0, where the unsigned subtraction would wrap round.
  const std::size_t unchanged = world_entries > named.size() ? world_entries - named.size() : 0;
  fmt::format_to(std::back_inserter(text), "\nPlan: {} to add, {} to remove, {} unchanged.\n",
                 to_add, to_remove, unchanged);
  console.out << text;
}

config::DeploymentMetadataIndex build_deployment_metadata_index(
    const config::ZorvaneConfig& config) {
  config::DeploymentMetadataIndex index;
  for (const config::PackageSpec& entry : config.packages) {
    if (!entry.metadata || !entry.id || !entry.version) continue;
    // A later entry with the same id and version replaces the metadata of an earlier one.
    index.insert_or_assign(identity::Identity{*entry.id, *entry.version}, *entry.metadata);
  }
  return index;
}

}  // namespace zvpkg::cmd::plan
