#include "zorvane-core/package/planner.hpp"

#include "zorvane-core/package/identity.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

namespace zorvane_core::package::planner {

namespace {

using config::DesiredState;
std::unexpected<PlannerError> fail(PlannerError::Kind kind, std::string_view package_id = {},
                                   std::string_view version = {}) {
  return std::unexpected(PlannerError{kind, std::string(package_id), std::string(version)});
}

}  // namespace

// The enumerator's value is the index, so the enum order and this array must change together.
std::string_view kind_word(PlanAction::Kind kind) {
  static constexpr std::array<std::string_view, 5> kWords = {"fetch", "register", "certify",
                                                             "authorize", "withdraw"};
  return kWords[static_cast<std::size_t>(kind)];
}

std::string PlannerError::message() const {
  switch (kind) {
    case Kind::MissingId:
      return "package entry is missing id";
    case Kind::MissingVersion:
      return "package entry is missing version";
    case Kind::MissingAcquisition:
      return fmt::format("package {} v{} needs acquisition details for fetch", package_id, version);
    case Kind::DuplicateEntry:
      return fmt::format("duplicate desired package entry: {} v{}", package_id, version);
  }
  return {};
}

std::expected<config::AcquireSpec, PlannerError> fetch_acquire(const config::PackageSpec& entry,
                                                               std::string_view package_id,
                                                               std::string_view version) {
  if (!entry.acquire) return fail(PlannerError::Kind::MissingAcquisition, package_id, version);
  return *entry.acquire;
}

std::expected<std::vector<PlanAction>, PlannerError> build_plan(
    const std::vector<config::PackageSpec>& packages, const inventory::PackageInventory& inventory,
    const admission::AdmissionRegistry& admissions,
    const activation::ActivationRegistry& activations) {
  std::vector<PlanAction> actions;
  std::unordered_set<identity::IdentityView, identity::IdentityHash, identity::IdentityEqual> seen;
  seen.reserve(packages.size());
  for (const config::PackageSpec& entry : packages) {
    if (!entry.id) return fail(PlannerError::Kind::MissingId);
    if (!entry.version) return fail(PlannerError::Kind::MissingVersion);
    const std::string& id = *entry.id;
    const std::string& version = *entry.version;
    if (!seen.insert({id, version}).second) {
      return fail(PlannerError::Kind::DuplicateEntry, id, version);
    }

    const bool installed = inventory.resolve_unique(id, version).has_value();
    const admission::AdmissionRecord* admission = admissions.find(id, version);
    const bool admitted =
        admission != nullptr && admission->decision == admission::AdmissionDecision::Admitted;
    const bool authorized = activations.find(id, version) != nullptr;

    auto add = [&](PlanAction::Kind kind, config::AcquireSpec acquire = {}) {
      actions.push_back({kind, id, version, std::move(acquire)});
    };
    if (entry.state == DesiredState::Withdrawn) {
      if (admission || installed || authorized) add(PlanAction::Kind::Withdraw);
      continue;
    }
    if (!installed) {
      auto acquire = fetch_acquire(entry, id, version);
      if (!acquire) return std::unexpected(std::move(acquire.error()));
      add(PlanAction::Kind::Fetch, std::move(*acquire));
      add(PlanAction::Kind::Register);
    }
    if (entry.state == DesiredState::Registered) continue;
    if (!admitted) add(PlanAction::Kind::Certify);
    if (entry.state == DesiredState::Authorized && !authorized) add(PlanAction::Kind::Authorize);
  }
  return actions;
}

}  // namespace zorvane_core::package::planner
