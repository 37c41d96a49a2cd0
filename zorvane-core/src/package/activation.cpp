/*
 * Decides whether an installed package may be activated and keeps the resulting records in a
 * registry stored as a JSON document. activate_package finds the package in the inventory, tests
 * its kind, its admission and the requested capabilities, and only then puts a record in the
 * registry it was given. It does not call save, so a caller loads the registry, activates, and
 * saves for the change to reach the disk. One field table per type serves both reading and
 * writing.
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
using support::record::Presence;
using support::record::Table;

namespace {

// Only a path whose file name is exactly this one gets the second read in load.
constexpr std::string_view kRegistryName = "authorization.json";
constexpr std::string_view kLegacyName = "activation.json";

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

// Copies the id and version into the error, so the error may outlive the views passed in.
std::unexpected<ActivationError> fail(ActivationError::Kind kind, std::string text,
                                      std::string_view package_id = {},
                                      std::string_view version = {}) {
  return std::unexpected(
      ActivationError{kind, std::move(text), std::string(package_id), std::string(version)});
}

}  // namespace

std::string ActivationError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("io error: {}", text);
    case Kind::Json:
      return fmt::format("json error: {}", text);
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

// As a nested type it has the registry's own access to records_. The list is accepted under
// "records" or "authorizations".
struct ActivationRegistry::Format {
  static constexpr Table kTable{
      "ActivationRegistry",
      field<&ActivationRegistry::records_>("records", Presence::Default)
          .also_read_as("authorizations"),
  };
};

ActivationRegistry::ActivationRegistry(std::vector<ActivationRecord> records)
    : records_(std::move(records)) {}

// A false value from read_document is not a failure. For state/authorization.json it leads to a
// second read, of state/activation.json; for another file name the registry is returned as it
// stands.
std::expected<ActivationRegistry, ActivationError> ActivationRegistry::load(
    const std::filesystem::path& path) {
  ActivationRegistry out;
  auto read = registry::read_document<ActivationError>(path, out, Format::kTable);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read && path.filename().native() == kRegistryName) {
    read = registry::read_document<ActivationError>(path.parent_path() / kLegacyName, out,
                                                    Format::kTable);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return out;
}

std::expected<void, ActivationError> ActivationRegistry::save(
    const std::filesystem::path& path) const {
  // Writes to the given path only, so a registry that was read from activation.json does not go
  // back there unless the caller names that file.
  return registry::write_document<ActivationError>(path, *this, Format::kTable);
}

// The pointer is not the caller's to free. Copy the record if it is needed after a later upsert or
// remove.
std::expected<const ActivationRecord*, ActivationError> ActivationRegistry::find(
    std::string_view package_id, std::string_view version) const {
  const ActivationRecord* found = records_.find(package_id, version);
  if (found == nullptr) return fail(ActivationError::Kind::NotFound, {}, package_id, version);
  return found;
}

std::optional<ActivationRecord> ActivationRegistry::remove(std::string_view package_id,
                                                           std::string_view version) {
  return records_.remove(package_id, version);
}

void ActivationRegistry::upsert(ActivationRecord record) {
  records_.upsert(std::move(record));
}

// Puts a prefix before the inner message, as in "activation error: package not admitted: demo
// v1.0.0".
std::string ActivateError::message() const {
  switch (kind) {
    case Kind::Inventory:
      return fmt::format("inventory error: {}", inventory.message());
    case Kind::Activation:
      return fmt::format("activation error: {}", activation.message());
  }
  return activation.message();
}

// The checks run from inventory to capabilities and the first failure returns, so a refused
// request leaves the registry unchanged.
std::expected<ActivationRecord, ActivateError> activate_package(
    std::string_view package_id, std::optional<std::string_view> version,
    std::optional<std::vector<std::string>> capability_bindings,
    std::optional<std::string> resource_profile, const inventory::PackageInventory& inventory,
    const admission::AdmissionRegistry& admissions, ActivationRegistry& activations) {
  auto installed = inventory.find(package_id, version);
  if (!installed) {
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
  if (package.kind != "agent" && package.kind != "semantic-module") {
    return refuse(ActivationError::Kind::UnsupportedKind, package.kind);
  }
  // Uses the id and version of the installed record, since the version argument may be absent. A
  // missing admission and a denied or revoked one give the same error.
  auto admitted = admissions.find(package.package_id, package.version);
  if (!admitted || (*admitted)->decision != admission::AdmissionDecision::Admitted) {
    return refuse(ActivationError::Kind::NotAdmitted, {}, package.package_id, package.version);
  }
  if (capability_bindings) {
    // The set holds views into package.capabilities, so that list must stay unchanged while the
    // set is in use.
    const std::unordered_set<std::string_view> scope(package.capabilities.begin(),
                                                     package.capabilities.end());
    for (const std::string& binding : *capability_bindings) {
      // One binding outside the scope refuses the whole request: with scope {read, write}, the
      // request {read, exec} fails and names exec.
      if (!scope.contains(binding)) {
        return refuse(ActivationError::Kind::CapabilityOutOfScope, binding);
      }
    }
  } else {
    // No list means every capability of the package, whereas an empty list passes the loop and
    // binds none.
    capability_bindings = package.capabilities;
  }
  // The values are matched to members by position, and several neighbours are strings, so a
  // swapped pair would still compile.
  ActivationRecord record{
      package.package_id,
      package.version,
      package.package_digest,
      support::time::now(),
      std::move(*capability_bindings),
      resource_profile ? std::move(*resource_profile) : std::string(kDefaultResourceProfile),
      std::string(admission::kLocalDefaultBasis)};
  // Passes a copy, because the same record is also returned to the caller.
  activations.upsert(record);
  return record;
}

}  // namespace zorvane_core::package::activation
