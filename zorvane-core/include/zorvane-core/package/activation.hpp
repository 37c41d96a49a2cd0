// The authorization registry: with which capability bindings each package identity was
// authorized, and authorization itself, which records them for an admitted installed package.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/time.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/inventory.hpp"
#include "zorvane-core/package/registry.hpp"

namespace zorvane_core::package::activation {

struct ActivationRecord {
  std::string package_id;
  std::string version;
  std::string package_digest;           // of the installed archive
  support::time::Instant activated_at;  // read with any offset, written in UTC with "Z"
  std::vector<std::string> capability_bindings;
  std::string resource_profile;
  std::string activation_basis;
  bool operator==(const ActivationRecord&) const = default;
};

// The record's JSON form, by which its file is read and written.
bool read_json(support::json::Reader& r, ActivationRecord& out);
support::json::Value to_json(const ActivationRecord& in);

struct ActivationError {
  enum class Kind {
    Io,                    // "io error: {}"
    Json,                  // "json error: {}"
    NotFound,              // "activation record not found: {} v{}"
    NotAdmitted,           // "package not admitted: {} v{}"
    CapabilityOutOfScope,  // "capability binding not in package scope: {}"
    UnsupportedKind,       // "package kind not supported for activation: {}"
  };
  Kind kind = Kind::Io;
  // Io: the system's text; Json: the JSON reader's; CapabilityOutOfScope: the capability;
  // UnsupportedKind: the kind text.
  std::string text;
  std::string package_id;
  std::string version;

  std::string message() const;
};

// authorization.json: {"records": [...]}, the list also read under "authorizations" and empty
// when both are absent; unknown keys are dropped; the document and each record may also be
// JSON arrays of their values in field order.
inline constexpr registry::Layout kAuthorizationFile{.name = "ActivationRegistry",
                                                     .key = "records",
                                                     .alias = "authorizations",
                                                     .file_name = "authorization.json",
                                                     .older_name = "activation.json"};

class ActivationRegistry : public registry::File<ActivationRegistry, ActivationRecord,
                                                 ActivationError, kAuthorizationFile> {
 public:
  using File::File;
  // A missing file is an empty registry, except that when the path's last component is exactly
  // "authorization.json" the older "activation.json" beside it is read in its place, if it
  // exists. That file is only ever read.
  using File::load;
  using File::save;

  const std::vector<ActivationRecord>& records() const { return items(); }

  // The first record of the pair, or null.
  using File::find;
  // The same, or NotFound.
  using File::require;
  // Takes out the first record of the pair; the others keep their order.
  using File::remove;
  // Replaces the first record of the record's pair in place, or appends it.
  using File::upsert;
};

struct ActivateError {
  enum class Kind {
    Inventory,   // "inventory error: {}"
    Activation,  // "activation error: {}"
  };
  Kind kind = Kind::Inventory;
  inventory::InventoryError inventory;  // Inventory
  ActivationError activation;           // Activation

  std::string message() const;
};

// The resource profile of authorizations given none.
inline constexpr std::string_view kDefaultResourceProfile = "default";

// Authorizes the one installed package with the id (and the version, when given), checking in
// this order: it is installed, its kind is "agent" or "semantic-module", the first admission
// record of its pair is admitted, and every given binding is one of its capabilities. Without
// bindings every capability of the package is bound, in its order; given ones are recorded as
// given. A record stamped now, with the profile (or "default") and the basis "local-default",
// replaces the first of its pair in place or is appended. The registry is unchanged on failure;
// nothing is saved.
std::expected<ActivationRecord, ActivateError> activate_package(
    std::string_view package_id, std::optional<std::string_view> version,
    std::optional<std::vector<std::string>> capability_bindings,
    std::optional<std::string> resource_profile, const inventory::PackageInventory& inventory,
    const admission::AdmissionRegistry& admissions, ActivationRegistry& activations);

}  // namespace zorvane_core::package::activation
