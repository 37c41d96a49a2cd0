// Package builders: an author's manifest (or a module staging directory) turned into the content
// of a package archive. They neither validate nor write anything.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zvsdk-manifest/model.hpp"
#include "zvsdk-package/build/staging.hpp"
#include "zvsdk-package/model.hpp"

namespace zvsdk_package::build {

// The base URI of the placeholder documents (SBOM namespace, provenance build type).
inline constexpr std::string_view kBaseUri = "https://sdk.ai-zorvane-os.org";
// The digest of zero bytes, carried with size 0 by the five placeholder descriptors.
inline constexpr std::string_view kEmptyDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using RefFiles = staging::RefFiles;
using Blobs = staging::Blobs;

struct BuiltPackage {
  model::ZvPackageManifest manifest;
  RefFiles ref_files;  // the five placeholder documents
};

struct BuiltNativePackage {
  model::ZvPackageManifest manifest;
  RefFiles ref_files;  // the five placeholder documents and the scan's reference files
  Blobs blobs;
};

BuiltPackage build_agent_package(const zvsdk_manifest::model::AgentManifest& agent);
BuiltPackage build_module_package(const zvsdk_manifest::model::SemanticModuleManifest& module);
// Scans the staging directory; the scan's error is returned unchanged.
std::expected<BuiltNativePackage, staging::StagingError> build_native_module_package(
    const std::filesystem::path& staging_dir);

// payload, ontology, sbom, provenance and nix, each with the empty digest and size 0.
model::PackageRefs build_ref_descriptors();
model::SignatureDescriptor placeholder_signature();
model::AttestationDescriptor placeholder_attestation();
// "payload.json", "ontology.json", "sbom.spdx.json", "provenance.json", "nix.json".
RefFiles build_placeholder_refs(std::string_view id, std::string_view version);
model::GovernanceMetadata governance_metadata_from_section(
    const zvsdk_manifest::model::GovernanceSection& section);

}  // namespace zvsdk_package::build
