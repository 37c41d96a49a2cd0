// The flow of apply: the plan of the world carried out action by action, each registry saved
// right after the action that changed it, then the runtime handoff file rewritten beside the
// inventory. Nothing is rolled back: a failed action ends the run with what was done before it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zorvane-core/package/acquire.hpp"
#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/config.hpp"
#include "zorvane-core/package/identity.hpp"
#include "zorvane-core/package/inventory.hpp"
#include "zorvane-core/package/planner.hpp"
#include "zvpkg-cli/cmd/package.hpp"
#include "zvpkg-cli/flow.hpp"
#include "zvpkg-cli/paths.hpp"

namespace zvpkg::cmd::apply {

// What a fetch left for the register step of the same run.
struct FetchedArtifact {
  std::filesystem::path artifact_path;
  std::string acquire_ref;
  std::optional<std::string> digest;
};

using FetchedArtifacts =
    std::unordered_map<zorvane_core::package::identity::Identity, FetchedArtifact,
                       zorvane_core::package::identity::IdentityHash,
                       zorvane_core::package::identity::IdentityEqual>;

// The records of one run, loaded once and changed in place by the actions.
struct Records {
  zorvane_core::package::inventory::PackageInventory inventory;
  zorvane_core::package::admission::AdmissionRegistry admissions;
  zorvane_core::package::activation::ActivationRegistry activations;
  zorvane_core::package::acquire::AcquisitionRegistry acquisitions;
  FetchedArtifacts fetched;
};

// Asks "Apply this plan? [y/N]: " and reads one line: yes for "y" or "yes" in any letter case,
// white space around it ignored; anything else, the end of input included, is no. A read error
// (standard input a directory or closed) is an error with the system's text, never a no.
std::expected<bool, ZorvaneError> confirm_apply(Console& console);

// "{kind} {id} v{version}".
std::string describe_action(const zorvane_core::package::planner::PlanAction& action);

// Runs one action on the records and saves each registry it changed.
Result execute_action(const zorvane_core::package::planner::PlanAction& action,
                      const paths::ApplyPaths& paths, Records& records);

// Writes the handoff document of the records beside the inventory; the path written.
std::expected<std::string, ZorvaneError> refresh_runtime_handoff(
    std::string_view inventory_path, const Records& records,
    const zorvane_core::package::config::DeploymentMetadataIndex& metadata);

Result run_apply(const package::ApplyArgs& args, const paths::ApplyPaths& paths, Console& console);

}  // namespace zvpkg::cmd::apply
