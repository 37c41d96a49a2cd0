/*
 * Builds packages in memory from parsed agent or module manifests, each as a package manifest
 * paired with its reference files keyed by file name. skeleton fills the manifest from the
 * section's fields and adds placeholder refs, one signature and one attestation, while
 * build_placeholder_refs writes the matching JSON texts. The native build first scans a staging
 * directory, runs the same module path on the manifest found there, and then lays the scanned
 * refs, files and blobs over the result. Apart from that scan, nothing here can report an error.
 */
#include "zvsdk-package/build/builders.hpp"

#include <utility>

#include <fmt/format.h>

#include "support/json_write.hpp"

namespace zvsdk_package::build {

namespace {

// Takes both strings by value so that callers' literals become temporaries moved into the
// descriptor. Digest and size are fixed here, whatever the path, so the descriptor is not computed
// from the bytes of a reference file.
model::RefDescriptor placeholder_descriptor(std::string media_type, std::string path) {
  model::RefDescriptor descriptor;
  descriptor.media_type = std::move(media_type);
  descriptor.digest = std::string(kEmptyDigest);
  descriptor.size = 0;
  descriptor.path = std::move(path);
  return descriptor;
}

// The members of each document are inserted in byte order of their keys.
std::string payload_document(std::string_view media_type) {
  support::json::Value doc = support::json::Value::object();
  doc["digest"] = kEmptyDigest;
  doc["mediaType"] = media_type;
  doc["size"] = 0;
  return support::json::write_pretty(doc);
}

std::string sbom_document(std::string_view id, std::string_view version) {
  support::json::Value doc = support::json::Value::object();
  doc["SPDXID"] = "SPDXRef-DOCUMENT";
  doc["dataLicense"] = "CC0-1.0";
  doc["documentNamespace"] = fmt::format("{}/sbom/{}/{}", kBaseUri, id, version);
  doc["name"] = fmt::format("{}-sbom", id);
  doc["packages"] = support::json::Value::array();
  doc["spdxVersion"] = "SPDX-2.3";
  return support::json::write_pretty(doc);
}

// "buildType" goes before "builder" because they first differ at T (0x54) against e (0x65). A new
// key has to be inserted at its byte position too.
std::string provenance_document() {
  support::json::Value invocation = support::json::Value::object();
  invocation["configSource"] = support::json::Value::object();
  support::json::Value doc = support::json::Value::object();
  doc["buildType"] = fmt::format("{}/provenance/zvpkg/v1", kBaseUri);
  doc["builder"] = "zorvane-sdk";
  doc["invocation"] = std::move(invocation);
  doc["materials"] = support::json::Value::array();
  return support::json::write_pretty(doc);
}

std::string nix_document() {
  support::json::Value doc = support::json::Value::object();
  doc["derivation"] = nullptr;
  // Keeps the shape of a real SHA-256 digest: the 7-character prefix and 64 hex digits, 71
  // characters in all.
  doc["flakeLockDigest"] = fmt::format("sha256:{}", std::string(64, '0'));
  doc["outputHash"] = nullptr;
  doc["sourceRevision"] = "placeholder";
  return support::json::write_pretty(doc);
}

// Shared by the agent and module builders, which differ only in the kind and the section they
// pass. The inputs are copied, so the source manifest stays intact and may be discarded
// afterwards.
model::ZvPackageManifest skeleton(
    model::PackageKind kind, const std::string& id, const std::string& version,
    const std::vector<std::string>& capabilities,
    const std::optional<zvsdk_manifest::model::GovernanceSection>& gov) {
  model::ZvPackageManifest manifest;
  manifest.schema_version = "1";
  manifest.package.id = id;
  manifest.package.version = version;
  manifest.package.kind = kind;
  manifest.capability_scope.capabilities = capabilities;
  // Without a governance section the field keeps its default, so absence in the source stays
  // distinguishable from a section whose fields are all unset.
  if (gov) manifest.governance = governance_metadata_from_section(*gov);
  manifest.refs = build_ref_descriptors();
  manifest.signatures.push_back(placeholder_signature());
  manifest.attestations.push_back(placeholder_attestation());
  return manifest;
}

}  // namespace

// Each path is "refs/" plus a key used in build_placeholder_refs, for example "refs/nix.json" for
// "nix.json". A file renamed in one function must be renamed in the other. Refs for native
// binaries and skill assets are left at their defaults here.
model::PackageRefs build_ref_descriptors() {
  model::PackageRefs refs;
  refs.payload = placeholder_descriptor("application/wasm", "refs/payload.json");
  refs.ontology = placeholder_descriptor("application/ld+json", "refs/ontology.json");
  refs.sbom = placeholder_descriptor("application/spdx+json", "refs/sbom.spdx.json");
  refs.provenance = placeholder_descriptor("application/json", "refs/provenance.json");
  refs.nix = placeholder_descriptor("application/json", "refs/nix.json");
  return refs;
}

model::SignatureDescriptor placeholder_signature() {
  model::SignatureDescriptor signature;
  signature.kind = "ed25519-detached";
  signature.key_id = "did:key:placeholder";
  signature.digest = "sha256:placeholder";
  signature.path = "signatures/package.sig";
  return signature;
}

model::AttestationDescriptor placeholder_attestation() {
  model::AttestationDescriptor attestation;
  attestation.kind = "identity-integrity";
  attestation.issuer = "did:web:placeholder";
  attestation.digest = "sha256:placeholder";
  attestation.path = "attestations/identity.json";
  return attestation;
}

// The id and version reach only the SBOM, and they are formatted into new strings, so the views
// need to live no longer than the call. The media types given to the payload and ontology
// documents repeat those in build_ref_descriptors and must stay equal to them.
RefFiles build_placeholder_refs(std::string_view id, std::string_view version) {
  RefFiles files;
  files.emplace("payload.json", payload_document("application/wasm"));
  files.emplace("ontology.json", payload_document("application/ld+json"));
  files.emplace("sbom.spdx.json", sbom_document(id, version));
  files.emplace("provenance.json", provenance_document());
  files.emplace("nix.json", nix_document());
  return files;
}

// Copies field by field, without checking that the scope and the tenant, workspace and repo fields
// agree.
model::GovernanceMetadata governance_metadata_from_section(
    const zvsdk_manifest::model::GovernanceSection& section) {
  model::GovernanceMetadata metadata;
  metadata.package_role = section.package_role;
  metadata.identity_scope = section.identity_scope;
  metadata.source_owner_repo = section.source_owner_repo;
  metadata.tenant_id = section.tenant_id;
  metadata.workspace_scope = section.workspace_scope;
  metadata.repo_scope = section.repo_scope;
  metadata.overlay_of = section.overlay_of;
  return metadata;
}

BuiltPackage build_agent_package(const zvsdk_manifest::model::AgentManifest& agent) {
  const auto& section = agent.agent;
  return BuiltPackage{skeleton(model::PackageKind::Agent, section.id, section.version,
                               section.capabilities, agent.governance),
                      build_placeholder_refs(section.id, section.version)};
}

BuiltPackage build_module_package(const zvsdk_manifest::model::SemanticModuleManifest& module) {
  const auto& section = module.module;
  return BuiltPackage{skeleton(model::PackageKind::SemanticModule, section.id, section.version,
                               section.capabilities, module.governance),
                      build_placeholder_refs(section.id, section.version)};
}

std::expected<BuiltNativePackage, staging::StagingError> build_native_module_package(
    const std::filesystem::path& staging_dir) {
  auto staged = staging::scan_staging_dir(staging_dir);
  // A failed scan is passed on unchanged, before any package is built.
  if (!staged) return std::unexpected(std::move(staged.error()));
  BuiltPackage built = build_module_package(staged->manifest);
  // Set after the build because skeleton replaces refs as a whole. With no native helper or no
  // skills, the matching scanned ref is still at its default.
  built.manifest.refs.native_binaries = std::move(staged->native_binaries_ref);
  built.manifest.refs.skill_assets = std::move(staged->skill_assets_ref);
  // Assignment through the index replaces an entry of the same name, where emplace would keep the
  // placeholder. The scan yields at most "native_binaries.json" and "skill_assets.json", which
  // join the five placeholder files.
  for (auto& [name, bytes] : staged->ref_files) built.ref_files[name] = std::move(bytes);
  return BuiltNativePackage{std::move(built.manifest), std::move(built.ref_files),
                            std::move(staged->blobs)};
}

}  // namespace zvsdk_package::build
