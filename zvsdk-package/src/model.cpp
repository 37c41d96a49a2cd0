#include "zvsdk-package/model.hpp"

#include <array>

namespace zvsdk_package::model {

namespace json = support::json;
using json::field;
using json::Field;
using json::Presence;
using json::Value;

namespace {

constexpr std::array<std::string_view, 2> kKindNames = {"semantic-module", "agent"};

void put_optional(Value& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object[std::string(key)] = *value;
}

template <class T>
Value list(const std::vector<T>& items) {
  Value out = Value::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

Value list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

std::string_view to_string(PackageKind kind) {
  return kKindNames[kind == PackageKind::Agent ? 1 : 0];
}

// Writing.

Value to_json(PackageKind kind) {
  return std::string(to_string(kind));
}

Value to_json(const PackageSection& section) {
  Value out = Value::object();
  out["id"] = section.id;
  out["version"] = section.version;
  out["kind"] = to_json(section.kind);
  return out;
}

Value to_json(const CapabilityScope& scope) {
  Value out = Value::object();
  out["capabilities"] = list(scope.capabilities);
  return out;
}

Value to_json(const RealizationRequirements& requirements) {
  Value out = Value::object();
  out["model_interfaces"] = list(requirements.model_interfaces);
  out["model_classes"] = list(requirements.model_classes);
  out["backend_families"] = list(requirements.backend_families);
  return out;
}

Value to_json(const GovernanceMetadata& governance) {
  Value out = Value::object();
  put_optional(out, "package_role", governance.package_role);
  put_optional(out, "identity_scope", governance.identity_scope);
  put_optional(out, "source_owner_repo", governance.source_owner_repo);
  put_optional(out, "tenant_id", governance.tenant_id);
  put_optional(out, "workspace_scope", governance.workspace_scope);
  put_optional(out, "repo_scope", governance.repo_scope);
  if (!governance.overlay_of.empty()) out["overlay_of"] = list(governance.overlay_of);
  return out;
}

Value to_json(const RefDescriptor& descriptor) {
  Value out = Value::object();
  out["media_type"] = descriptor.media_type;
  out["digest"] = descriptor.digest;
  out["size"] = descriptor.size;
  out["path"] = descriptor.path;
  return out;
}

Value to_json(const PackageRefs& refs) {
  Value out = Value::object();
  out["payload"] = to_json(refs.payload);
  auto slot = [&](std::string_view key, const std::optional<RefDescriptor>& descriptor) {
    if (descriptor) out[std::string(key)] = to_json(*descriptor);
  };
  slot("ontology", refs.ontology);
  slot("sbom", refs.sbom);
  slot("provenance", refs.provenance);
  slot("nix", refs.nix);
  slot("native_binaries", refs.native_binaries);
  slot("skill_assets", refs.skill_assets);
  return out;
}

Value to_json(const SignatureDescriptor& signature) {
  Value out = Value::object();
  out["kind"] = signature.kind;
  out["key_id"] = signature.key_id;
  out["digest"] = signature.digest;
  out["path"] = signature.path;
  return out;
}

Value to_json(const AttestationDescriptor& attestation) {
  Value out = Value::object();
  out["kind"] = attestation.kind;
  out["issuer"] = attestation.issuer;
  out["digest"] = attestation.digest;
  out["path"] = attestation.path;
  return out;
}

Value to_json(const ZvPackageManifest& manifest) {
  Value out = Value::object();
  out["schema_version"] = manifest.schema_version;
  out["package"] = to_json(manifest.package);
  out["capability_scope"] = to_json(manifest.capability_scope);
  if (manifest.realization_requirements) {
    out["realization_requirements"] = to_json(*manifest.realization_requirements);
  }
  if (manifest.governance) out["governance"] = to_json(*manifest.governance);
  out["refs"] = to_json(manifest.refs);
  out["signatures"] = list(manifest.signatures);
  out["attestations"] = list(manifest.attestations);
  return out;
}

Value to_json(const NativeBinaryRef& binary) {
  Value out = Value::object();
  out["name"] = binary.name;
  out["digest"] = binary.digest;
  out["size"] = binary.size;
  out["arch"] = binary.arch;
  out["os"] = binary.os;
  out["blob_path"] = binary.blob_path;
  return out;
}

Value to_json(const SkillAssetEntry& entry) {
  Value out = Value::object();
  out["path"] = entry.path;
  out["digest"] = entry.digest;
  out["size"] = entry.size;
  out["blob_path"] = entry.blob_path;
  return out;
}

Value to_json(const SkillAssetRef& skill) {
  Value out = Value::object();
  out["skill_id"] = skill.skill_id;
  out["entries"] = list(skill.entries);
  return out;
}

std::string write_manifest(const ZvPackageManifest& manifest) {
  return json::write_pretty(to_json(manifest));
}

std::string write_native_binaries(const std::vector<NativeBinaryRef>& binaries) {
  return json::write_pretty(list(binaries));
}

std::string write_skill_assets(const std::vector<SkillAssetRef>& skills) {
  return json::write_pretty(list(skills));
}

// Reading.

bool read_json(json::Reader& r, PackageKind& out) {
  std::size_t index = 0;
  if (!json::read_variant(r, kKindNames, support::read::kExpectVariantIdentifier, index)) {
    return false;
  }
  out = index == 1 ? PackageKind::Agent : PackageKind::SemanticModule;
  return true;
}

bool read_json(json::Reader& r, PackageSection& out) {
  static constexpr std::array<Field<PackageSection>, 3> kFields = {
      field<&PackageSection::id>("id"),
      field<&PackageSection::version>("version"),
      field<&PackageSection::kind>("kind"),
  };
  return json::read_record(r, out, "PackageSection", kFields);
}

bool read_json(json::Reader& r, CapabilityScope& out) {
  static constexpr std::array<Field<CapabilityScope>, 1> kFields = {
      field<&CapabilityScope::capabilities>("capabilities"),
  };
  return json::read_record(r, out, "CapabilityScope", kFields);
}

bool read_json(json::Reader& r, RealizationRequirements& out) {
  static constexpr std::array<Field<RealizationRequirements>, 3> kFields = {
      field<&RealizationRequirements::model_interfaces>("model_interfaces", Presence::Default),
      field<&RealizationRequirements::model_classes>("model_classes", Presence::Default),
      field<&RealizationRequirements::backend_families>("backend_families", Presence::Default),
  };
  return json::read_record(r, out, "RealizationRequirements", kFields);
}

bool read_json(json::Reader& r, GovernanceMetadata& out) {
  static constexpr std::array<Field<GovernanceMetadata>, 7> kFields = {
      field<&GovernanceMetadata::package_role>("package_role", Presence::Default),
      field<&GovernanceMetadata::identity_scope>("identity_scope", Presence::Default),
      field<&GovernanceMetadata::source_owner_repo>("source_owner_repo", Presence::Default),
      field<&GovernanceMetadata::tenant_id>("tenant_id", Presence::Default),
      field<&GovernanceMetadata::workspace_scope>("workspace_scope", Presence::Default),
      field<&GovernanceMetadata::repo_scope>("repo_scope", Presence::Default),
      field<&GovernanceMetadata::overlay_of>("overlay_of", Presence::Default),
  };
  return json::read_record(r, out, "GovernanceMetadata", kFields);
}

bool read_json(json::Reader& r, RefDescriptor& out) {
  static constexpr std::array<Field<RefDescriptor>, 4> kFields = {
      field<&RefDescriptor::media_type>("media_type"),
      field<&RefDescriptor::digest>("digest"),
      field<&RefDescriptor::size>("size"),
      field<&RefDescriptor::path>("path"),
  };
  return json::read_record(r, out, "RefDescriptor", kFields);
}

bool read_json(json::Reader& r, PackageRefs& out) {
  static constexpr std::array<Field<PackageRefs>, 7> kFields = {
      field<&PackageRefs::payload>("payload"),
      field<&PackageRefs::ontology>("ontology", Presence::Default),
      field<&PackageRefs::sbom>("sbom", Presence::Default),
      field<&PackageRefs::provenance>("provenance", Presence::Default),
      field<&PackageRefs::nix>("nix", Presence::Default),
      field<&PackageRefs::native_binaries>("native_binaries", Presence::Default),
      field<&PackageRefs::skill_assets>("skill_assets", Presence::Default),
  };
  return json::read_record(r, out, "PackageRefs", kFields);
}

bool read_json(json::Reader& r, SignatureDescriptor& out) {
  static constexpr std::array<Field<SignatureDescriptor>, 4> kFields = {
      field<&SignatureDescriptor::kind>("kind"),
      field<&SignatureDescriptor::key_id>("key_id"),
      field<&SignatureDescriptor::digest>("digest"),
      field<&SignatureDescriptor::path>("path"),
  };
  return json::read_record(r, out, "SignatureDescriptor", kFields);
}

bool read_json(json::Reader& r, AttestationDescriptor& out) {
  static constexpr std::array<Field<AttestationDescriptor>, 4> kFields = {
      field<&AttestationDescriptor::kind>("kind"),
      field<&AttestationDescriptor::issuer>("issuer"),
      field<&AttestationDescriptor::digest>("digest"),
      field<&AttestationDescriptor::path>("path"),
  };
  return json::read_record(r, out, "AttestationDescriptor", kFields);
}

bool read_json(json::Reader& r, ZvPackageManifest& out) {
  static constexpr std::array<Field<ZvPackageManifest>, 8> kFields = {
      field<&ZvPackageManifest::schema_version>("schema_version"),
      field<&ZvPackageManifest::package>("package"),
      field<&ZvPackageManifest::capability_scope>("capability_scope"),
      field<&ZvPackageManifest::realization_requirements>("realization_requirements",
                                                          Presence::Default),
      field<&ZvPackageManifest::governance>("governance", Presence::Default),
      field<&ZvPackageManifest::refs>("refs"),
      field<&ZvPackageManifest::signatures>("signatures"),
      field<&ZvPackageManifest::attestations>("attestations"),
  };
  return json::read_record(r, out, "ZvPackageManifest", kFields);
}

bool read_json(json::Reader& r, NativeBinaryRef& out) {
  static constexpr std::array<Field<NativeBinaryRef>, 6> kFields = {
      field<&NativeBinaryRef::name>("name"), field<&NativeBinaryRef::digest>("digest"),
      field<&NativeBinaryRef::size>("size"), field<&NativeBinaryRef::arch>("arch"),
      field<&NativeBinaryRef::os>("os"),     field<&NativeBinaryRef::blob_path>("blob_path"),
  };
  return json::read_record(r, out, "NativeBinaryRef", kFields);
}

bool read_json(json::Reader& r, SkillAssetEntry& out) {
  static constexpr std::array<Field<SkillAssetEntry>, 4> kFields = {
      field<&SkillAssetEntry::path>("path"),
      field<&SkillAssetEntry::digest>("digest"),
      field<&SkillAssetEntry::size>("size"),
      field<&SkillAssetEntry::blob_path>("blob_path"),
  };
  return json::read_record(r, out, "SkillAssetEntry", kFields);
}

bool read_json(json::Reader& r, SkillAssetRef& out) {
  static constexpr std::array<Field<SkillAssetRef>, 2> kFields = {
      field<&SkillAssetRef::skill_id>("skill_id"),
      field<&SkillAssetRef::entries>("entries"),
  };
  return json::read_record(r, out, "SkillAssetRef", kFields);
}

std::expected<ZvPackageManifest, json::ReadError> read_manifest(std::string_view bytes) {
  return json::read_document<ZvPackageManifest>(bytes);
}

std::expected<std::vector<NativeBinaryRef>, json::ReadError> read_native_binaries(
    std::string_view bytes) {
  return json::read_document<std::vector<NativeBinaryRef>>(bytes);
}

std::expected<std::vector<SkillAssetRef>, json::ReadError> read_skill_assets(
    std::string_view bytes) {
  return json::read_document<std::vector<SkillAssetRef>>(bytes);
}

}  // namespace zvsdk_package::model
