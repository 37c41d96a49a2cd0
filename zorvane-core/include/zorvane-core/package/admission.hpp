// The admission registry: the decision each package identity received, and certification, which
// records a decision for an installed package.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/time.hpp"
#include "zorvane-core/package/inventory.hpp"
#include "zorvane-core/package/registry.hpp"

namespace zorvane_core::package::admission {

enum class AdmissionDecision { Admitted, Denied, Revoked };

// "admitted", "denied", "revoked", by which JSON reads and writes the decision.
std::span<const std::string_view> enum_names(AdmissionDecision);
std::string_view to_string(AdmissionDecision decision);

struct AdmissionRecord {
  std::string package_id;
  std::string version;
  std::string package_digest;  // of the installed archive
  AdmissionDecision decision = AdmissionDecision::Admitted;
  std::string reason;
  support::time::Instant decided_at;  // read with any offset, written in UTC with "Z"
  std::string policy_basis;
  bool operator==(const AdmissionRecord&) const = default;
};

// The record's JSON form, by which its file is read and written.
bool read_json(support::json::Reader& r, AdmissionRecord& out);
support::json::Value to_json(const AdmissionRecord& in);

struct AdmissionError {
  enum class Kind {
    Io,        // "io error: {}"
    Json,      // "json error: {}"
    NotFound,  // "admission record not found: {} v{}"
  };
  Kind kind = Kind::Io;
  std::string text;  // Io: the system's text; Json: the JSON reader's
  std::string package_id;
  std::string version;

  std::string message() const;
};

// admission.json: {"records": [...]}, the list also read under "certifications" and empty when
// both are absent; unknown keys are dropped; the document and each record may also be JSON
// arrays of their values in field order.
inline constexpr registry::Layout kAdmissionFile{
    .name = "AdmissionRegistry", .key = "records", .alias = "certifications"};

class AdmissionRegistry
    : public registry::File<AdmissionRegistry, AdmissionRecord, AdmissionError, kAdmissionFile> {
 public:
  using File::File;
  // A missing file is an empty registry.
  using File::load;
  using File::save;

  const std::vector<AdmissionRecord>& records() const { return items(); }

  // The first record of the pair, whatever its decision, or null.
  using File::find;
  // The same, or NotFound.
  using File::require;
  // The records with `decision`, in file order.
  std::vector<const AdmissionRecord*> list_by_decision(AdmissionDecision decision) const;
  // Takes out the first record of the pair; the others keep their order.
  using File::remove;
  // Replaces the first record of the record's pair in place, or appends it.
  using File::upsert;
};

struct AdmitError {
  enum class Kind {
    Inventory,  // "inventory error: {}"
  };
  Kind kind = Kind::Inventory;
  inventory::InventoryError inventory;

  std::string message() const;
};

// Records `decision` for the one installed package with the id (and the version, when given):
// a record with its identity and digest from the inventory, stamped now, replaces the first of
// its pair in place or is appended. The registry is unchanged on failure; nothing is saved.
std::expected<AdmissionRecord, AdmitError> admit_package_with_policy_basis(
    std::string_view package_id, std::optional<std::string_view> version,
    AdmissionDecision decision, std::string reason, std::string policy_basis,
    const inventory::PackageInventory& inventory, AdmissionRegistry& admissions);

// The policy basis of decisions made without one.
inline constexpr std::string_view kLocalDefaultBasis = "local-default";

// admit_package_with_policy_basis with the basis "local-default".
std::expected<AdmissionRecord, AdmitError> admit_package(
    std::string_view package_id, std::optional<std::string_view> version,
    AdmissionDecision decision, std::string reason, const inventory::PackageInventory& inventory,
    AdmissionRegistry& admissions);

// admit_package_with_policy_basis with the decision admitted.
std::expected<AdmissionRecord, AdmitError> certify_package(
    std::string_view package_id, std::optional<std::string_view> version, std::string reason,
    std::string policy_basis, const inventory::PackageInventory& inventory,
    AdmissionRegistry& admissions);

}  // namespace zorvane_core::package::admission
