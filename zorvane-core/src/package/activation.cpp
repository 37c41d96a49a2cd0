/*
 * Turns an installed and admitted package into an activation record. activate_package resolves the
 * package in the inventory, then checks its kind, its admission and the requested capability
 * bindings in that order, and touches the activation registry only once those checks have passed.
 * A failure comes back as an ActivateError, whose message() puts a prefix before the text of the
 * nested inventory or activation error.
 */
#include "zorvane-core/package/activation.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "support/json_read.hpp"
#include "support/json_time.hpp"
#include "support/json_write.hpp"

namespace zorvane_core::package::activation {

namespace json = support::json;
using support::record::field;
using support::record::Table;

namespace {

// One table drives both read_json and to_json, so a key changed here changes reading and writing
// together, and records stored under the old key no longer match.
constexpr Table kActivationRecord{
    "ActivationRecord",
    field<&ActivationRecord::package_id>("package_id"),
    field<&ActivationRecord::version>("version"),
    field<&ActivationRecord::package_digest>("package_digest"),
    field<&ActivationRecord::activated_at>("activated_at"),
    field<&ActivationRecord::capability_bindings>("capability_bindings"),
    field<&ActivationRecord::resource_profile>("resource_profile"),
    field<&ActivationRecord::activation_basis>("activation_basis"),
};

}  // namespace

std::string ActivationError::message() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Json:
      return registry::file_error_message(kind == Kind::Json, text);
    case Kind::NotFound:
      return fmt::format("activation record not found: {} v{}", package_id, version);
    case Kind::NotAdmitted:
      return fmt::format("package not admitted: {} v{}", package_id, version);
    case Kind::CapabilityOutOfScope:
      return fmt::format("capability binding not in package scope: {}", text);
    case Kind::UnsupportedKind:
      return fmt::format("package kind not supported for activation: {}", text);
  }
  return text;
}

bool read_json(json::Reader& r, ActivationRecord& out) {
  return json::read_record(r, out, kActivationRecord);
}
json::Value to_json(const ActivationRecord& in) {
  return json::write_record(in, kActivationRecord);
}

std::string ActivateError::message() const {
  switch (kind) {
    case Kind::Inventory:
      return fmt::format("inventory error: {}", inventory.message());
    case Kind::Activation:
      return fmt::format("activation error: {}", activation.message());
  }
  return activation.message();
}

std::expected<ActivationRecord, ActivateError> activate_package(
    std::string_view package_id, std::optional<std::string_view> version,
    std::optional<std::vector<std::string>> capability_bindings,
    std::optional<std::string> resource_profile, const inventory::PackageInventory& inventory,
    const admission::AdmissionRegistry& admissions, ActivationRegistry& activations) {
  auto installed = inventory.find(package_id, version);
  if (!installed) {
    // kind keeps its default here, while refuse below sets Activation; message() picks the nested
    // error by it.
    ActivateError error;
    error.inventory = std::move(installed.error());
    return std::unexpected(std::move(error));
  }
  const inventory::InstalledPackageRecord& package = **installed;
  auto refuse = [](ActivationError::Kind kind, std::string text, std::string_view id = {},
                   std::string_view at = {}) {
    ActivateError error;
    error.kind = ActivateError::Kind::Activation;
    error.activation = {kind, std::move(text), std::string(id), std::string(at)};
    return std::unexpected(std::move(error));
  };
  // Tested before admission, so an unsupported package is reported as such even when it is not
  // admitted either.
  if (package.kind != "agent" && package.kind != "semantic-module") {
    return refuse(ActivationError::Kind::UnsupportedKind, package.kind);
  }
  // Looks up the resolved record's version, since the caller's may be absent. No admission at all
  // and a denied or revoked one give the same error.
  const admission::AdmissionRecord* admitted = admissions.find(package.package_id, package.version);
  if (admitted == nullptr || admitted->decision != admission::AdmissionDecision::Admitted) {
    return refuse(ActivationError::Kind::NotAdmitted, {}, package.package_id, package.version);
  }
  if (capability_bindings) {
    // With capabilities {a, b}, the bindings {a, c} are refused at c and nothing is recorded. An
    // empty list passes and binds nothing, whereas an absent one takes the package's whole scope.
    const std::unordered_set<std::string_view> scope(package.capabilities.begin(),
                                                     package.capabilities.end());
    for (const std::string& binding : *capability_bindings) {
      if (!scope.contains(binding)) {
        return refuse(ActivationError::Kind::CapabilityOutOfScope, binding);
      }
    }
  } else {
    capability_bindings = package.capabilities;
  }
  // Values are given by position, so their order must follow the member order of ActivationRecord.
  ActivationRecord record{
      package.package_id,
      package.version,
      package.package_digest,
      support::time::now(),
      std::move(*capability_bindings),
      resource_profile ? std::move(*resource_profile) : std::string(kDefaultResourceProfile),
      std::string(admission::kLocalDefaultBasis)};
  activations.upsert(record);
  return record;
}

}  // namespace zorvane_core::package::activation
