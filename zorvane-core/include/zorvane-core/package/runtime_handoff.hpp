// The runtime handoff: a read-only projection of the governed assets (every installed package
// that is admitted and authorized) as a Nix expression, "runtime-handoff.nix". Nothing reads it
// back; the world file stays the source of truth.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/time.hpp"
#include "zorvane-core/package/acquire.hpp"
#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/config.hpp"
#include "zorvane-core/package/inventory.hpp"
#include "zvsdk-package/model.hpp"

namespace zorvane_core::package::runtime_handoff {

inline constexpr std::string_view kSchemaVersion = "zvpkg-runtime-handoff.v1";
inline constexpr std::string_view kFileName = "runtime-handoff.nix";

struct RuntimeAcquisition {
  std::string acquire_ref;
  std::optional<std::string> digest;
  bool operator==(const RuntimeAcquisition&) const = default;
};

struct RuntimeCertification {
  std::string decision;  // the decision word
  support::time::Instant decided_at;
  std::string reason;
  std::string policy_basis;
  bool operator==(const RuntimeCertification&) const = default;
};

struct RuntimeAuthorization {
  support::time::Instant authorized_at;
  std::vector<std::string> capability_bindings;
  std::string resource_profile;
  std::string activation_basis;
  bool operator==(const RuntimeAuthorization&) const = default;
};

struct RuntimeDeploymentMetadata {
  std::optional<std::string> owner;
  std::optional<std::string> channel;
  std::optional<std::string> purpose;
  bool operator==(const RuntimeDeploymentMetadata&) const = default;
};

struct RuntimeHandoffAsset {
  std::string package_id;
  std::string version;
  std::string kind;
  std::string package_digest;
  support::time::Instant registered_at;
  RuntimeAcquisition acquisition;
  std::optional<inventory::ManifestSummary> manifest_summary;
  std::uint32_t signature_count = 0;
  std::uint32_t attestation_count = 0;
  RuntimeCertification certification;
  RuntimeAuthorization authorization;
  RuntimeDeploymentMetadata deployment_metadata;
  bool operator==(const RuntimeHandoffAsset&) const = default;
};

struct RuntimeHandoffDocument {
  std::vector<RuntimeHandoffAsset> assets;
  support::time::Instant generated_at;
  bool operator==(const RuntimeHandoffDocument&) const = default;
};

// Why the handoff could not be rendered or written.
struct HandoffError {
  enum class Kind {
    Nul,  // a value holds NUL, which no Nix string can hold
    Io,   // the file could not be written
  };
  Kind kind = Kind::Io;
  std::string text;  // Io: the system's text
  // Nul: the asset and the attribute of the value, e.g. "certification.reason".
  std::string package_id;
  std::string version;
  std::string attribute;

  // Nul: "runtime handoff cannot hold NUL: {id}@{version} {attribute}", the identity made safe
  // to print; Io: the system's text.
  std::string message() const;
};

// One asset per inventory record whose pair has an admitted first admission record and an
// authorization record, ordered by (package id, version) byte for byte, records of one pair in
// inventory order. The acquisition comes from the acquisition registry's record of the pair when
// one is given and holds it, else from the inventory record (source path and digest); the
// deployment metadata from the index when given. Stamped now, once the assets are built.
RuntimeHandoffDocument build_runtime_handoff_document(
    const inventory::PackageInventory& inventory, const admission::AdmissionRegistry& admissions,
    const activation::ActivationRegistry& activations,
    const acquire::AcquisitionRegistry* acquisitions = nullptr,
    const config::DeploymentMetadataIndex* metadata = nullptr);

// The Nix text of the document: two comment lines, then one attribute set with the schema, the
// time and the assets, in (package id, version) order. A Nix string cannot hold NUL (Nix would
// read it only up to there): a value holding one fails the rendering with the first such
// value, in the order of the text.
std::expected<std::string, HandoffError> render_runtime_handoff_nix(
    const RuntimeHandoffDocument& document);

// A Nix string literal: backslashes, double quotes, line feeds, carriage returns, tabs and "${"
// escaped, everything else as it is. `text` must hold no NUL.
std::string nix_string(std::string_view text);
// "[ ", the elements as string literals separated by blanks, " ]"; "[  ]" when empty.
std::string render_string_list(const std::vector<std::string>& items);
// "{ mediaType = ...; digest = ...; size = ...; path = ...; }".
std::string render_ref_descriptor(const zvsdk_package::model::RefDescriptor& ref);

// "runtime-handoff.nix" in the directory of `inventory_path` ("." when the path has none).
std::string default_runtime_handoff_path(std::string_view inventory_path);

// Renders the document and replaces the file at `target` with it, creating missing parent
// directories. The file is written whole to a fresh temporary file beside it (created
// exclusively, never through a link), flushed and renamed over the target, so the target keeps
// its old content or gets the new one whole; a symbolic link at the target is replaced, not
// written through. On failure the temporary file is removed and the system's error returned. A
// document that cannot be rendered is the rendering's error, and nothing is written.
std::expected<void, HandoffError> write_runtime_handoff_nix_atomically(
    const std::filesystem::path& target, const RuntimeHandoffDocument& document);

}  // namespace zorvane_core::package::runtime_handoff
