#include "zorvane-core/package/inventory.hpp"

#include <fmt/format.h>

#include "support/json_read.hpp"
#include "support/json_time.hpp"
#include "support/json_write.hpp"

namespace zorvane_core::package::inventory {

namespace json = support::json;
namespace model = zvsdk_package::model;
using support::record::field;
using support::record::Presence;
using support::record::Table;

namespace {

// The quoted keys are the stored names and are independent of the member names: renaming a member
// leaves existing files readable, while changing a key affects both read_json and to_json. With an
// empty overlay_of the written object has six keys instead of seven.
constexpr Table kGovernanceMetadataSummary{
    "GovernanceMetadataSummary",
    field<&GovernanceMetadataSummary::package_role>("package_role", Presence::Default),
    field<&GovernanceMetadataSummary::identity_scope>("identity_scope", Presence::Default),
    field<&GovernanceMetadataSummary::workspace_scope>("workspace_scope", Presence::Default),
    field<&GovernanceMetadataSummary::source_owner_repo>("source_owner_repo", Presence::Default),
    field<&GovernanceMetadataSummary::tenant_id>("tenant_id", Presence::Default),
    field<&GovernanceMetadataSummary::repo_scope>("repo_scope", Presence::Default),
    field<&GovernanceMetadataSummary::overlay_of>("overlay_of", Presence::Default).omit_if_empty(),
};

constexpr Table kManifestRefsSummary{
    "ManifestRefsSummary",
    field<&ManifestRefsSummary::payload>("payload"),
    field<&ManifestRefsSummary::ontology>("ontology", Presence::Default),
    field<&ManifestRefsSummary::sbom>("sbom", Presence::Default),
    field<&ManifestRefsSummary::provenance>("provenance", Presence::Default),
    field<&ManifestRefsSummary::nix>("nix", Presence::Default),
    field<&ManifestRefsSummary::native_binaries>("native_binaries", Presence::Default),
    field<&ManifestRefsSummary::skill_assets>("skill_assets", Presence::Default),
};

constexpr Table kManifestSummary{
    "ManifestSummary",
    field<&ManifestSummary::kind>("kind"),
    field<&ManifestSummary::capabilities>("capabilities"),
    field<&ManifestSummary::realization_requirements>("realization_requirements",
                                                      Presence::Default),
    field<&ManifestSummary::governance>("governance", Presence::Default),
    field<&ManifestSummary::refs>("refs"),
};

constexpr Table kInstalledPackageRecord{
    "InstalledPackageRecord",
    field<&InstalledPackageRecord::package_id>("package_id"),
    field<&InstalledPackageRecord::version>("version"),
    field<&InstalledPackageRecord::kind>("kind"),
    field<&InstalledPackageRecord::package_digest>("package_digest"),
    field<&InstalledPackageRecord::installed_at>("installed_at"),
    field<&InstalledPackageRecord::source_path>("source_path"),
    field<&InstalledPackageRecord::store_path>("store_path"),
    field<&InstalledPackageRecord::signature_count>("signature_count"),
    field<&InstalledPackageRecord::attestation_count>("attestation_count"),
    field<&InstalledPackageRecord::capabilities>("capabilities"),
    field<&InstalledPackageRecord::manifest_summary>("manifest_summary", Presence::Default),
    field<&InstalledPackageRecord::binary_path>("binary_path", Presence::Default),
    field<&InstalledPackageRecord::skills_dir>("skills_dir", Presence::Default),
};

}  // namespace

std::string InventoryError::message() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Json:
      return registry::file_error_message(kind == Kind::Json, text);
    case Kind::AlreadyInstalled:
      return fmt::format("package already installed: {} v{}", package_id, version);
    case Kind::NotFound:
      return fmt::format("package not found: {}", package_id);
    case Kind::MultipleVersions:
      return fmt::format("multiple versions installed for {}: {}. Use --version to specify.",
                         package_id, version);
  }
  return text;
}

bool read_json(json::Reader& r, GovernanceMetadataSummary& out) {
  return json::read_record(r, out, kGovernanceMetadataSummary);
}
bool read_json(json::Reader& r, ManifestRefsSummary& out) {
  return json::read_record(r, out, kManifestRefsSummary);
}
bool read_json(json::Reader& r, ManifestSummary& out) {
  return json::read_record(r, out, kManifestSummary);
}
bool read_json(json::Reader& r, InstalledPackageRecord& out) {
  return json::read_record(r, out, kInstalledPackageRecord);
}

json::Value to_json(const GovernanceMetadataSummary& in) {
  return json::write_record(in, kGovernanceMetadataSummary);
}
json::Value to_json(const ManifestRefsSummary& in) {
  return json::write_record(in, kManifestRefsSummary);
}
json::Value to_json(const ManifestSummary& in) {
  return json::write_record(in, kManifestSummary);
}
json::Value to_json(const InstalledPackageRecord& in) {
  return json::write_record(in, kInstalledPackageRecord);
}

// Copies member by member, so a new governance field needs a struct member, a table row and a line
// here. Without the line here the code still compiles and the field keeps its default value.
GovernanceMetadataSummary GovernanceMetadataSummary::from_sdk(const model::GovernanceMetadata& in) {
  return GovernanceMetadataSummary{
      .package_role = in.package_role,
      .identity_scope = in.identity_scope,
      .workspace_scope = in.workspace_scope,
      .source_owner_repo = in.source_owner_repo,
      .tenant_id = in.tenant_id,
      .repo_scope = in.repo_scope,
      .overlay_of = in.overlay_of,
  };
}

// Flattens the full manifest into the few parts kept with an installed package. The kind is stored
// as text, and governance stays empty when the manifest has none, which keeps "absent" distinct
// from "present with empty fields".
ManifestSummary ManifestSummary::from_manifest(const model::ZvPackageManifest& manifest) {
  const model::PackageRefs& refs = manifest.refs;
  std::optional<GovernanceMetadataSummary> governance;
  if (manifest.governance) governance = GovernanceMetadataSummary::from_sdk(*manifest.governance);
  // The refs are initialized by position, so their order here must match the member order of
  // ManifestRefsSummary. Swapping two of the same type would compile and store each under the
  // other's key.
  return ManifestSummary{
      .kind = std::string(model::to_string(manifest.package.kind)),
      .capabilities = manifest.capability_scope.capabilities,
      .realization_requirements = manifest.realization_requirements,
      .governance = std::move(governance),
      .refs = {refs.payload, refs.ontology, refs.sbom, refs.provenance, refs.nix,
               refs.native_binaries, refs.skill_assets},
  };
}

std::expected<std::size_t, InventoryError> PackageInventory::resolve_unique(
    std::string_view package_id, std::optional<std::string_view> version) const {
  std::vector<std::string_view> versions;
  std::size_t first = 0;
  if (version) {
    // Every match of a pair has the same version text.
    if (auto found = hit(package_id, *version)) {
      first = found->first;
      versions.assign(found->count, *version);
    }
  } else {
    const std::vector<InstalledPackageRecord>& records = packages();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].package_id != package_id) continue;
      if (versions.empty()) first = i;
      versions.push_back(records[i].version);
    }
  }
  if (versions.empty()) {
    return registry::identity_error<InventoryError>(InventoryError::Kind::NotFound, package_id);
  }
  if (versions.size() > 1) {
    return registry::identity_error<InventoryError>(InventoryError::Kind::MultipleVersions,
                                                    package_id,
                                                    fmt::format("{}", fmt::join(versions, ", ")));
  }
  return first;
}

std::expected<const InstalledPackageRecord*, InventoryError> PackageInventory::find(
    std::string_view package_id, std::optional<std::string_view> version) const {
  auto position = resolve_unique(package_id, version);
  if (!position) return std::unexpected(std::move(position.error()));
  return &packages()[*position];
}

std::expected<void, InventoryError> PackageInventory::add(InstalledPackageRecord record) {
  if (hit(record.package_id, record.version)) {
    return registry::identity_error<InventoryError>(InventoryError::Kind::AlreadyInstalled,
                                                    record.package_id, record.version);
  }
  push_back(std::move(record));
  return {};
}

}  // namespace zorvane_core::package::inventory
