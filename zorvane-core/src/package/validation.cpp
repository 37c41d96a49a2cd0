/*
 * Checks a package archive against the package rules and, if the caller gives one, against a
 * contract of expected values. The archive is read without its blobs, then its manifest and
 * metadata files are validated, then the contract is compared, and finally a report is filled from
 * the manifest. The first failure ends the run and is returned as an error whose kind decides how
 * its message is worded. Contracts themselves are read from JSON through a field table.
 */
#include "zorvane-core/package/validation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zvsdk-package/metadata.hpp"
#include "zvsdk-package/validate.hpp"

namespace zorvane_core::package::validation {

namespace json = support::json;
namespace model = zvsdk_package::model;
using support::record::field;
using support::record::Presence;
using support::record::Table;

namespace {

// In the array form the three texts must be there (null for no demand); the list may be left off.
constexpr Table kContract{
    "PackageValidationContract",
    field<&PackageValidationContract::package_id>("package_id", Presence::Optional),
    field<&PackageValidationContract::version>("version", Presence::Optional),
    field<&PackageValidationContract::kind>("kind", Presence::Optional),
    field<&PackageValidationContract::capabilities>("capabilities", Presence::Default),
};

using Kind = PackageValidationError::Kind;

// Fills only the kind and the text; a mismatch, which also needs the expected and actual values,
// is built in require_equal instead.
std::unexpected<PackageValidationError> fail(Kind kind, std::string text) {
  return std::unexpected(PackageValidationError{.kind = kind, .text = std::move(text)});
}

// An unset field demands nothing, so an empty contract accepts any manifest. Checks run in the
// order id, version, kind, capabilities, and only the first difference is reported.
std::expected<void, PackageValidationError> check_contract(
    const PackageValidationContract& contract, const model::ZvPackageManifest& manifest) {
  if (contract.package_id) {
    if (auto equal = require_equal("package_id", *contract.package_id, manifest.package.id);
        !equal) {
      return equal;
    }
  }
  if (contract.version) {
    if (auto equal = require_equal("version", *contract.version, manifest.package.version);
        !equal) {
      return equal;
    }
  }
  if (contract.kind) {
    if (auto equal = require_equal("kind", *contract.kind, model::to_string(manifest.package.kind));
        !equal) {
      return equal;
    }
  }
  const std::vector<std::string>& declared = manifest.capability_scope.capabilities;
  for (const std::string& capability : contract.capabilities) {
    // The contract names a required subset, in any order. If the manifest declares a and b, a
    // contract asking for b passes, while one asking for b and c fails and names c. Extra declared
    // capabilities are no error.
    if (std::find(declared.begin(), declared.end(), capability) == declared.end()) {
      return fail(Kind::MissingCapability, capability);
    }
  }
  return {};
}

}  // namespace

bool read_json(json::Reader& r, PackageValidationContract& out) {
  return json::read_record(r, out, kContract);
}

std::expected<PackageValidationContract, json::ReadError> parse_contract(std::string_view text) {
  return json::read_document<PackageValidationContract>(text);
}

// What text holds depends on the kind: the cause for the first three, the field name for a
// contract mismatch, and the absent capability for the last.
std::string PackageValidationError::message() const {
  switch (kind) {
    case Kind::ReadPackage:
      return fmt::format("failed to read package: {}", text);
    case Kind::Validation:
      return fmt::format("package validation failed: {}", text);
    case Kind::Metadata:
      return fmt::format("metadata validation failed: {}", text);
    case Kind::ContractMismatch:
      return fmt::format("contract mismatch for {}: expected {}, got {}", text, expected, actual);
    case Kind::MissingCapability:
      return fmt::format("contract mismatch for capabilities: missing {}", text);
  }
  // Reached only if kind holds a value outside the enumerators above; the message is then empty.
  return {};
}

// Compares byte for byte, so case and spacing count, and versions are not interpreted: 1.0 and
// 1.0.0 differ. The error copies all three views and so does not depend on the caller's buffers.
std::expected<void, PackageValidationError> require_equal(std::string_view field,
                                                          std::string_view expected,
                                                          std::string_view actual) {
  if (expected == actual) return {};
  return std::unexpected(PackageValidationError{.kind = Kind::ContractMismatch,
                                                .text = std::string(field),
                                                .expected = std::string(expected),
                                                .actual = std::string(actual)});
}

// The manifest is checked before the metadata files, so when both are at fault the manifest's
// error is the one returned.
std::expected<void, PackageValidationError> validate_contents(
    const model::ZvPackageManifest& manifest, const archive::RefFiles& ref_files) {
  if (auto valid = zvsdk_package::validate::validate_package(manifest); !valid) {
    return fail(Kind::Validation, valid.error().message());
  }
  if (auto valid = zvsdk_package::metadata::validate_metadata_refs(
          archive::ref_file(ref_files, "sbom.spdx.json"),
          archive::ref_file(ref_files, "provenance.json"),
          archive::ref_file(ref_files, "nix.json"));
      !valid) {
    return fail(Kind::Metadata, valid.error().message());
  }
  return {};
}

std::expected<PackageValidationReport, PackageValidationError> validate_package_file(
    const std::filesystem::path& path, const std::optional<PackageValidationContract>& contract) {
  // Blobs play no part here: they are passed over, whatever their size.
  auto package = archive::read_package_without_blobs(path);
  if (!package) return fail(Kind::ReadPackage, package.error().message());
  // The package's own validity comes before the contract, so a contract mismatch is reported only
  // for a package that is otherwise valid.
  if (auto valid = validate_contents(package->manifest, package->ref_files); !valid) {
    return std::unexpected(valid.error());
  }
  const model::ZvPackageManifest& manifest = package->manifest;
  if (contract) {
    if (auto met = check_contract(*contract, manifest); !met) return std::unexpected(met.error());
  }
  // Stays empty when the manifest has no governance section, so the report can tell that case from
  // a section that is present.
  std::optional<inventory::GovernanceMetadataSummary> governance;
  if (manifest.governance) {
    governance = inventory::GovernanceMetadataSummary::from_sdk(*manifest.governance);
  }
  // The capabilities are those the manifest declares, not just the ones the contract asked for,
  // and the two counts are the lengths of the manifest's lists, narrowed to 32 bits.
  return PackageValidationReport{
      .package_id = manifest.package.id,
      .version = manifest.package.version,
      .kind = std::string(model::to_string(manifest.package.kind)),
      .capabilities = manifest.capability_scope.capabilities,
      .governance = std::move(governance),
      .signature_count = static_cast<std::uint32_t>(manifest.signatures.size()),
      .attestation_count = static_cast<std::uint32_t>(manifest.attestations.size()),
  };
}

}  // namespace zorvane_core::package::validation
