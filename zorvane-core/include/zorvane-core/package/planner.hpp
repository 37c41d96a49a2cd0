// The planner: the ordered actions that bring the local governance evidence (inventory,
// admission and authorization registries) to the desired state of the world's packages. It only
// reads values in memory.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/config.hpp"
#include "zorvane-core/package/inventory.hpp"

namespace zorvane_core::package::planner {

struct PlanAction {
  enum class Kind { Fetch, Register, Certify, Authorize, Withdraw };
  Kind kind = Kind::Fetch;
  std::string package_id;
  std::string version;
  config::AcquireSpec acquire;  // Fetch: the world entry's, copied whole; empty otherwise
  bool operator==(const PlanAction&) const = default;
};

// "fetch", "register", "certify", "authorize" or "withdraw".
std::string_view kind_word(PlanAction::Kind kind);

struct PlannerError {
  enum class Kind {
    MissingId,           // "package entry is missing id"
    MissingVersion,      // "package entry is missing version"
    MissingAcquisition,  // "package {} v{} needs acquisition details for fetch"
    DuplicateEntry,      // "duplicate desired package entry: {} v{}"
  };
  Kind kind = Kind::MissingId;
  std::string package_id;
  std::string version;

  std::string message() const;
};

// The entry's acquisition, for a fetch of `package_id` at `version`.
std::expected<config::AcquireSpec, PlannerError> fetch_acquire(const config::PackageSpec& entry,
                                                               std::string_view package_id,
                                                               std::string_view version);

// Walks the entries in order and appends, per entry and by its desired state:
// - registered: fetch and register when the pair is not installed (exactly one inventory
//   record);
// - certified: the same, then certify unless the pair's first admission record is admitted;
// - authorized: the same, then authorize unless the pair has an authorization record;
// - withdrawn: one withdraw when any of the three holds the pair.
// The first entry without an id or version, repeating an earlier pair, or needing a fetch
// without acquisition details ends the plan with its error alone.
std::expected<std::vector<PlanAction>, PlannerError> build_plan(
    const std::vector<config::PackageSpec>& packages, const inventory::PackageInventory& inventory,
    const admission::AdmissionRegistry& admissions,
    const activation::ActivationRegistry& activations);

}  // namespace zorvane_core::package::planner
