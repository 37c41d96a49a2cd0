// What plan and apply share: finding and loading the world file, printing a plan, and the
// deployment metadata of the world's packages.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane-core/package/config.hpp"
#include "zorvane-core/package/planner.hpp"
#include "zvpkg-cli/flow.hpp"

namespace zvpkg::cmd::plan {

inline constexpr std::string_view kDefaultWorldPath = "/etc/ai-zorvane-os/world.toml";

// `--world` as given, else `ZVPKG_WORLD_PATH` whenever it exists (even empty), else the default.
std::string world_path(const std::optional<std::string>& world);

// The world at world_path(): "world source of truth was not found at {}" unless the path names
// a regular file (links followed); otherwise the loader's result, its error's text unchanged.
std::expected<zorvane_core::package::config::ZorvaneConfig, ZorvaneError> load_world_config(
    const std::optional<std::string>& world);

// The plan on standard output: the `oras login` warning when a fetch is from an OCI
// reference, one line per action with its sign (coloured on a terminal), an empty line and
// the counts, the unchanged ones being the world's entries that no action names.
void print_plan(const std::vector<zorvane_core::package::planner::PlanAction>& actions,
                std::size_t world_entries, Console& console);

// The metadata of each entry that has metadata, an id and a version; a later entry of the same
// pair replaces an earlier one.
zorvane_core::package::config::DeploymentMetadataIndex build_deployment_metadata_index(
    const zorvane_core::package::config::ZorvaneConfig& config);

}  // namespace zvpkg::cmd::plan
