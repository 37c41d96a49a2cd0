// The package manifest (package.json) and the descriptor documents of a package archive
// (refs/native_binaries.json, refs/skill_assets.json).
//
// Every record is written with its keys in declaration order (optional fields only when
// present, `overlay_of` only when not empty) and read by the rules of support/json_read.hpp:
// keyed or positional form, undeclared keys skipped, a declared key given twice rejected.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_read.hpp"
#include "support/json_write.hpp"

namespace zvsdk_package::model {

enum class PackageKind { SemanticModule, Agent };

// "semantic-module" or "agent".
std::string_view to_string(PackageKind kind);
// The kind words in the order of the enumeration, by which JSON reads and writes the kind.
std::span<const std::string_view> enum_names(PackageKind);

struct PackageSection {
  std::string id;
  std::string version;
  PackageKind kind = PackageKind::SemanticModule;
  bool operator==(const PackageSection&) const = default;
};

struct CapabilityScope {
  std::vector<std::string> capabilities;
  bool operator==(const CapabilityScope&) const = default;
};

struct RealizationRequirements {
  std::vector<std::string> model_interfaces;
  std::vector<std::string> model_classes;
  std::vector<std::string> backend_families;
  bool operator==(const RealizationRequirements&) const = default;
};

struct GovernanceMetadata {
  std::optional<std::string> package_role;
  std::optional<std::string> identity_scope;
  std::optional<std::string> source_owner_repo;
  std::optional<std::string> tenant_id;
  std::optional<std::string> workspace_scope;
  std::optional<std::string> repo_scope;
  std::vector<std::string> overlay_of;
  bool operator==(const GovernanceMetadata&) const = default;
};

// One file of the archive.
struct RefDescriptor {
  std::string media_type;
  std::string digest;  // "sha256:" and 64 hexadecimal digits
  std::uint64_t size = 0;
  std::string path;  // "refs/" and the file name
  bool operator==(const RefDescriptor&) const = default;
};

struct PackageRefs {
  RefDescriptor payload;
  std::optional<RefDescriptor> ontology;
  std::optional<RefDescriptor> sbom;
  std::optional<RefDescriptor> provenance;
  std::optional<RefDescriptor> nix;
  std::optional<RefDescriptor> native_binaries;
  std::optional<RefDescriptor> skill_assets;
  bool operator==(const PackageRefs&) const = default;
};

struct SignatureDescriptor {
  std::string kind;
  std::string key_id;
  std::string digest;
  std::string path;
  bool operator==(const SignatureDescriptor&) const = default;
};

struct AttestationDescriptor {
  std::string kind;
  std::string issuer;
  std::string digest;
  std::string path;
  bool operator==(const AttestationDescriptor&) const = default;
};

// The content of package.json.
struct ZvPackageManifest {
  std::string schema_version;
  PackageSection package;
  CapabilityScope capability_scope;
  std::optional<RealizationRequirements> realization_requirements;
  std::optional<GovernanceMetadata> governance;
  PackageRefs refs;
  std::vector<SignatureDescriptor> signatures;
  std::vector<AttestationDescriptor> attestations;
  bool operator==(const ZvPackageManifest&) const = default;
};

// An element of refs/native_binaries.json.
struct NativeBinaryRef {
  std::string name;
  std::string digest;
  std::uint64_t size = 0;
  std::string arch;
  std::string os;
  std::string blob_path;  // "blobs/sha256/" and the 64 hexadecimal digits
  bool operator==(const NativeBinaryRef&) const = default;
};

struct SkillAssetEntry {
  std::string path;  // relative to the skill's directory, "/" between components
  std::string digest;
  std::uint64_t size = 0;
  std::string blob_path;
  bool operator==(const SkillAssetEntry&) const = default;
};

// An element of refs/skill_assets.json.
struct SkillAssetRef {
  std::string skill_id;
  std::vector<SkillAssetEntry> entries;
  bool operator==(const SkillAssetRef&) const = default;
};

// The bytes of package.json: pretty form, no final newline.
std::string write_manifest(const ZvPackageManifest& manifest);
std::expected<ZvPackageManifest, support::json::ReadError> read_manifest(std::string_view bytes);

// The two descriptor documents: JSON arrays of the records.
std::string write_native_binaries(const std::vector<NativeBinaryRef>& binaries);
std::expected<std::vector<NativeBinaryRef>, support::json::ReadError> read_native_binaries(
    std::string_view bytes);
std::string write_skill_assets(const std::vector<SkillAssetRef>& skills);
std::expected<std::vector<SkillAssetRef>, support::json::ReadError> read_skill_assets(
    std::string_view bytes);

// The JSON form of each record, for documents that embed them.
support::json::Value to_json(const PackageSection& section);
support::json::Value to_json(const CapabilityScope& scope);
support::json::Value to_json(const RealizationRequirements& requirements);
support::json::Value to_json(const GovernanceMetadata& governance);
support::json::Value to_json(const RefDescriptor& descriptor);
support::json::Value to_json(const PackageRefs& refs);
support::json::Value to_json(const SignatureDescriptor& signature);
support::json::Value to_json(const AttestationDescriptor& attestation);
support::json::Value to_json(const ZvPackageManifest& manifest);
support::json::Value to_json(const NativeBinaryRef& binary);
support::json::Value to_json(const SkillAssetEntry& entry);
support::json::Value to_json(const SkillAssetRef& skill);

// Typed readers of each record, so other documents can hold them as fields
// (support::record::field<&Record::refs>("refs") finds these by argument-dependent lookup), and
// so can lists and optionals of them.
bool read_json(support::json::Reader& r, PackageSection& out);
bool read_json(support::json::Reader& r, CapabilityScope& out);
bool read_json(support::json::Reader& r, RealizationRequirements& out);
bool read_json(support::json::Reader& r, GovernanceMetadata& out);
bool read_json(support::json::Reader& r, RefDescriptor& out);
bool read_json(support::json::Reader& r, PackageRefs& out);
bool read_json(support::json::Reader& r, SignatureDescriptor& out);
bool read_json(support::json::Reader& r, AttestationDescriptor& out);
bool read_json(support::json::Reader& r, ZvPackageManifest& out);
bool read_json(support::json::Reader& r, NativeBinaryRef& out);
bool read_json(support::json::Reader& r, SkillAssetEntry& out);
bool read_json(support::json::Reader& r, SkillAssetRef& out);

}  // namespace zvsdk_package::model
