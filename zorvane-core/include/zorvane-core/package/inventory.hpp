// The package inventory: one record for each package id and version installed in the package
// store, with the summary of its manifest, kept in inventory.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/time.hpp"
#include "zorvane-core/package/registry.hpp"
#include "zvsdk-package/model.hpp"

namespace zorvane_core::package::inventory {

// The governance metadata of a manifest, keys written in the order below (`workspace_scope`
// third, unlike the manifest's); absent texts and an empty `overlay_of` are left out.
struct GovernanceMetadataSummary {
  std::optional<std::string> package_role;
  std::optional<std::string> identity_scope;
  std::optional<std::string> workspace_scope;
  std::optional<std::string> source_owner_repo;
  std::optional<std::string> tenant_id;
  std::optional<std::string> repo_scope;
  std::vector<std::string> overlay_of;
  bool operator==(const GovernanceMetadataSummary&) const = default;

  static GovernanceMetadataSummary from_sdk(const zvsdk_package::model::GovernanceMetadata& in);
};

// The references of a manifest, written as a manifest writes its `refs`.
struct ManifestRefsSummary {
  zvsdk_package::model::RefDescriptor payload;
  std::optional<zvsdk_package::model::RefDescriptor> ontology;
  std::optional<zvsdk_package::model::RefDescriptor> sbom;
  std::optional<zvsdk_package::model::RefDescriptor> provenance;
  std::optional<zvsdk_package::model::RefDescriptor> nix;
  std::optional<zvsdk_package::model::RefDescriptor> native_binaries;
  std::optional<zvsdk_package::model::RefDescriptor> skill_assets;
  bool operator==(const ManifestRefsSummary&) const = default;
};

struct ManifestSummary {
  std::string kind;
  std::vector<std::string> capabilities;
  std::optional<zvsdk_package::model::RealizationRequirements> realization_requirements;
  std::optional<GovernanceMetadataSummary> governance;
  ManifestRefsSummary refs;
  bool operator==(const ManifestSummary&) const = default;

  static ManifestSummary from_manifest(const zvsdk_package::model::ZvPackageManifest& manifest);
};

struct InstalledPackageRecord {
  std::string package_id;
  std::string version;
  std::string kind;                     // "semantic-module" or "agent"; any text is read
  std::string package_digest;           // of the whole archive file
  support::time::Instant installed_at;  // read with any offset, written in UTC with "Z"
  std::string source_path;              // the archive path as install was given it
  std::string store_path;               // store root / package id / version
  std::uint32_t signature_count = 0;
  std::uint32_t attestation_count = 0;
  std::vector<std::string> capabilities;
  std::optional<ManifestSummary> manifest_summary;
  std::optional<std::string> binary_path;  // "bin/<name>", relative to store_path
  std::optional<std::string> skills_dir;   // "skills/"
  bool operator==(const InstalledPackageRecord&) const = default;
};

// The record's JSON form, by which its file is read and written.
bool read_json(support::json::Reader& r, InstalledPackageRecord& out);
support::json::Value to_json(const InstalledPackageRecord& in);

struct InventoryError {
  enum class Kind {
    Io,                // "io error: {}"
    Json,              // "json error: {}"
    AlreadyInstalled,  // "package already installed: {} v{}"
    NotFound,          // "package not found: {}"
    MultipleVersions,  // "multiple versions installed for {}: {}. Use --version to specify."
  };
  Kind kind = Kind::Io;
  std::string text;  // Io: the system's text; Json: the JSON reader's
  std::string package_id;
  std::string version;  // MultipleVersions: every version found, joined with ", "

  std::string message() const;
};

// inventory.json: {"packages": [...]}, the list also read under "assets" and empty when both
// are absent; unknown keys are dropped; every record may also be a JSON array of its values in
// field order.
inline constexpr registry::Layout kInventoryFile{
    .name = "PackageInventory", .key = "packages", .alias = "assets"};

class PackageInventory : public registry::File<PackageInventory, InstalledPackageRecord,
                                               InventoryError, kInventoryFile> {
 public:
  using File::File;
  // A missing file is an empty inventory.
  using File::load;
  using File::save;

  const std::vector<InstalledPackageRecord>& packages() const { return items(); }

  // The position of the one record with the id (and the version, when given). None is
  // NotFound, naming the id alone; several are MultipleVersions with their versions in order.
  std::expected<std::size_t, InventoryError> resolve_unique(
      std::string_view package_id, std::optional<std::string_view> version) const;
  // The record that resolve_unique finds.
  std::expected<const InstalledPackageRecord*, InventoryError> find(
      std::string_view package_id, std::optional<std::string_view> version) const;
  // Appends the record unless its id and version are installed already.
  std::expected<void, InventoryError> add(InstalledPackageRecord record);
  // Takes out the record at `position` (from resolve_unique); the others keep their order.
  using File::take;
};

}  // namespace zorvane_core::package::inventory
