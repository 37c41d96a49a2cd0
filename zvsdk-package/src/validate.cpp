/*
 * Checks a package manifest and returns either nothing or the first violation found.
 * validate_package runs its checks in a fixed order, from schema version and id through
 * capabilities, realization lists and refs to governance, and stops at the first failure, so a
 * manifest with several problems reports only the earliest. The smaller validators return the same
 * expected type, which lets their errors be handed straight up. An error carries its kind and only
 * the details that kind needs; the text is put together when message() is called.
 */
#include "zvsdk-package/validate.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace zvsdk_package::validate {

using governance::identity_scope_fault;
using governance::scope_fault_message;

namespace {

using Kind = PackageValidationError::Kind;

// For kinds whose text needs no detail. Kinds that name a slot, a field, a list or a scope build
// their error where the failure is found.
std::unexpected<PackageValidationError> fail(Kind kind) {
  return std::unexpected(PackageValidationError{kind, {}, {}, {}});
}

}  // namespace

// The kind decides which details are read: slot and field for IncompleteRef, list for
// EmptyRealizationEntry, scope for IdentityScope. A new kind needs a case here, or its message
// comes out empty.
std::string PackageValidationError::message() const {
  switch (kind) {
    case Kind::SchemaVersion:
      return "schema_version must be \"1\"";
    case Kind::EmptyId:
      return "package id must not be empty";
    case Kind::InvalidId:
      return "package id must be a dot-separated qualified name with at least 3 segments "
             "(e.g. ob.ai.module.my-module)";
    case Kind::EmptyVersion:
      return "package version must not be empty";
    case Kind::NoCapabilities:
      return "package must declare at least one capability";
    case Kind::DuplicateCapability:
      return "capability list must not contain duplicates";
    case Kind::MissingOntologyRef:
      return "package must include an ontology ref";
    case Kind::MissingSbomRef:
      return "package must include an SBOM ref";
    case Kind::MissingProvenanceRef:
      return "package must include a provenance ref";
    case Kind::MissingNixRef:
      return "package must include a Nix metadata ref";
    case Kind::IncompleteRef:
      return fmt::format("ref descriptor `{}` is missing required field `{}`", slot, field);
    case Kind::EmptyRealizationEntry:
      return fmt::format("realization_requirements.{} contains an empty string", list);
    case Kind::IdentityScope:
      return std::string(scope_fault_message(scope));
  }
  // Reached when kind matches no case above; without it control would run off the end of a
  // non-void function.
  return {};
}

// An empty list passes, since it has no item to fail. The list name only serves the message:
// "model_classes" gives "realization_requirements.model_classes contains an empty string".
std::expected<void, PackageValidationError> validate_string_array(
    const std::vector<std::string>& items, std::string_view list) {
  for (const auto& item : items) {
    if (item.empty()) {
      return std::unexpected(
          PackageValidationError{Kind::EmptyRealizationEntry, {}, {}, std::string(list)});
    }
  }
  return {};
}

std::expected<void, PackageValidationError> validate_ref_descriptor(
    std::string_view slot, const model::RefDescriptor& descriptor) {
  auto incomplete = [&](std::string_view field) {
    return std::unexpected(
        PackageValidationError{Kind::IncompleteRef, std::string(slot), std::string(field), {}});
  };
  // The order decides what is reported: with media_type and path both empty, only media_type is
  // named.
  if (descriptor.media_type.empty()) return incomplete("media_type");
  if (descriptor.digest.empty()) return incomplete("digest");
  if (descriptor.path.empty()) return incomplete("path");
  return {};
}

std::expected<void, PackageValidationError> validate_governance(
    const model::GovernanceMetadata& governance) {
  // Only the presence of the tenant, workspace and repo fields is passed on, not their values.
  auto fault = identity_scope_fault(governance.identity_scope, governance.tenant_id.has_value(),
                                    governance.workspace_scope.has_value(),
                                    governance.repo_scope.has_value());
  if (fault) {
    PackageValidationError error{Kind::IdentityScope, {}, {}, {}};
    error.scope = *fault;
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, PackageValidationError> validate_package(
    const model::ZvPackageManifest& manifest) {
  if (manifest.schema_version != "1") return fail(Kind::SchemaVersion);

  const std::string& id = manifest.package.id;
  if (id.empty()) return fail(Kind::EmptyId);
  // At least three segments at the dots, empty segments counted.
  std::size_t dots = 0;
  // "ob.ai" has one dot and fails; "ob.ai.demo" has two and passes.
  for (char c : id) dots += c == '.' ? 1 : 0;
  if (dots < 2) return fail(Kind::InvalidId);
  if (manifest.package.version.empty()) return fail(Kind::EmptyVersion);

  const auto& capabilities = manifest.capability_scope.capabilities;
  if (capabilities.empty()) return fail(Kind::NoCapabilities);
  // Holds views into the manifest's own strings, so nothing is copied and the manifest must stay
  // unchanged during the loop.
  std::unordered_set<std::string_view> seen;
  seen.reserve(capabilities.size());
  for (const auto& capability : capabilities) {
    if (!seen.insert(capability).second) return fail(Kind::DuplicateCapability);
  }

  if (const auto& requirements = manifest.realization_requirements) {
    if (auto ok = validate_string_array(requirements->model_interfaces, "model_interfaces"); !ok) {
      return ok;
    }
    if (auto ok = validate_string_array(requirements->model_classes, "model_classes"); !ok) {
      return ok;
    }
    if (auto ok = validate_string_array(requirements->backend_families, "backend_families"); !ok) {
      return ok;
    }
  }

  const auto& refs = manifest.refs;
  // The payload is not optional in the model, so it has no "missing" kind and is checked for
  // completeness alone.
  if (auto ok = validate_ref_descriptor("payload", refs.payload); !ok) return ok;
  struct Required {
    std::string_view slot;
    const std::optional<model::RefDescriptor>& descriptor;
    Kind missing;
  };
  const Required required[] = {
      {"ontology", refs.ontology, Kind::MissingOntologyRef},
      {"sbom", refs.sbom, Kind::MissingSbomRef},
      {"provenance", refs.provenance, Kind::MissingProvenanceRef},
      {"nix", refs.nix, Kind::MissingNixRef},
  };
  for (const auto& slot : required) {
    // Slots are taken in table order, and each is tested for presence and then for completeness,
    // so an incomplete ontology ref is reported before an absent SBOM ref.
    if (!slot.descriptor) return fail(slot.missing);
    if (auto ok = validate_ref_descriptor(slot.slot, *slot.descriptor); !ok) return ok;
  }
  // The last two refs may be absent, but one that is present must be complete.
  if (refs.native_binaries) {
    if (auto ok = validate_ref_descriptor("native_binaries", *refs.native_binaries); !ok) {
      return ok;
    }
  }
  if (refs.skill_assets) {
    if (auto ok = validate_ref_descriptor("skill_assets", *refs.skill_assets); !ok) return ok;
  }

  if (manifest.governance) return validate_governance(*manifest.governance);
  return {};
}

}  // namespace zvsdk_package::validate
