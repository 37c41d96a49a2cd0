// Offline validation of one package archive: it must read, its manifest must pass the package
// library's checks, its SBOM, provenance and Nix metadata must be present and well-formed, and
// it must carry what a caller's contract demands. Nothing is installed and no registry is read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_read.hpp"
#include "zorvane-core/package/archive.hpp"
#include "zorvane-core/package/inventory.hpp"

namespace zorvane_core::package::validation {

// What a caller demands of a package; an absent field demands nothing. Read from a JSON object
// (unknown keys skipped, a key given twice refused) or from an array of the four values in this
// order, the last of which may be left out.
struct PackageValidationContract {
  std::optional<std::string> package_id;
  std::optional<std::string> version;
  std::optional<std::string> kind;  // compared with "semantic-module" or "agent"
  std::vector<std::string> capabilities;
  bool operator==(const PackageValidationContract&) const = default;
};

bool read_json(support::json::Reader& r, PackageValidationContract& out);

// The contract in a whole JSON document.
std::expected<PackageValidationContract, support::json::ReadError> parse_contract(
    std::string_view text);

// What a valid package declares.
struct PackageValidationReport {
  std::string package_id;
  std::string version;
  std::string kind;
  std::vector<std::string> capabilities;  // in manifest order
  std::optional<inventory::GovernanceMetadataSummary> governance;
  std::uint32_t signature_count = 0;
  std::uint32_t attestation_count = 0;
  bool operator==(const PackageValidationReport&) const = default;
};

struct PackageValidationError {
  enum class Kind {
    ReadPackage,        // "failed to read package: {}"
    Validation,         // "package validation failed: {}"
    Metadata,           // "metadata validation failed: {}"
    ContractMismatch,   // "contract mismatch for {}: expected {}, got {}"
    MissingCapability,  // "contract mismatch for capabilities: missing {}"
  };
  Kind kind = Kind::ReadPackage;
  // ReadPackage, Validation, Metadata: the lower error's message; ContractMismatch: the field;
  // MissingCapability: the capability.
  std::string text;
  std::string expected;  // ContractMismatch
  std::string actual;    // ContractMismatch

  std::string message() const;
};

// The checks of an archive already read: the package library's manifest checks (Validation),
// then the SBOM, provenance and Nix metadata, found under "refs/" by their fixed names whatever
// the manifest's descriptors say (Metadata).
std::expected<void, PackageValidationError> validate_contents(
    const zvsdk_package::model::ZvPackageManifest& manifest, const archive::RefFiles& ref_files);

// Reads only the archive at `path`; the first failed check is the result.
std::expected<PackageValidationReport, PackageValidationError> validate_package_file(
    const std::filesystem::path& path, const std::optional<PackageValidationContract>& contract);

// ContractMismatch unless the texts are equal byte for byte.
std::expected<void, PackageValidationError> require_equal(std::string_view field,
                                                          std::string_view expected,
                                                          std::string_view actual);

}  // namespace zorvane_core::package::validation
