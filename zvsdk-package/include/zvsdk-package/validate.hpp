// Admissibility of a package manifest: identity, capabilities, reference slots and the
// governance identity scope, tested in a fixed order; the first failure is returned.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zvsdk-package/governance.hpp"
#include "zvsdk-package/model.hpp"

namespace zvsdk_package::validate {

struct PackageValidationError {
  enum class Kind {
    SchemaVersion,
    EmptyId,
    InvalidId,
    EmptyVersion,
    NoCapabilities,
    DuplicateCapability,
    MissingOntologyRef,
    MissingSbomRef,
    MissingProvenanceRef,
    MissingNixRef,
    IncompleteRef,          // slot, field
    EmptyRealizationEntry,  // list
    IdentityScope,          // scope
  };
  Kind kind;
  std::string slot;   // IncompleteRef: the reference slot, e.g. "payload"
  std::string field;  // IncompleteRef: the empty field, e.g. "media_type"
  std::string list;   // EmptyRealizationEntry: the list's key, e.g. "model_classes"
  governance::ScopeFault scope = governance::ScopeFault::InvalidScope;  // IdentityScope: the rule

  std::string message() const;
};

std::expected<void, PackageValidationError> validate_package(
    const model::ZvPackageManifest& manifest);

// The steps of validate_package that other checks share.
std::expected<void, PackageValidationError> validate_string_array(
    const std::vector<std::string>& items, std::string_view list);
std::expected<void, PackageValidationError> validate_ref_descriptor(
    std::string_view slot, const model::RefDescriptor& descriptor);
std::expected<void, PackageValidationError> validate_governance(
    const model::GovernanceMetadata& governance);

}  // namespace zvsdk_package::validate
