/*
 * Records decisions about installed packages in an admission registry and converts those records
 * to and from JSON. admit_package and certify_package both end in admit_package_with_policy_basis,
 * which resolves the package in the inventory, stamps the decision with the current time and
 * upserts it. Activation later looks the decision up by package id and version, and goes on only
 * if it is Admitted.
 */
#include "zorvane-core/package/admission.hpp"

#include <fmt/format.h>

#include "support/json_read.hpp"
#include "support/json_time.hpp"
#include "support/json_write.hpp"

namespace zorvane_core::package::admission {

namespace json = support::json;
using support::record::field;
using support::record::Table;

namespace {

// Indexed by the numeric value of AdmissionDecision, so the order must match the enumerators:
// value 0 yields "admitted", value 2 "revoked". A new enumerator needs its name here, or to_string
// reads past the end.
constexpr std::array<std::string_view, 3> kDecisionNames = {"admitted", "denied", "revoked"};

constexpr Table kAdmissionRecord{
    "AdmissionRecord",
    field<&AdmissionRecord::package_id>("package_id"),
    field<&AdmissionRecord::version>("version"),
    field<&AdmissionRecord::package_digest>("package_digest"),
    field<&AdmissionRecord::decision>("decision"),
    field<&AdmissionRecord::reason>("reason"),
    field<&AdmissionRecord::decided_at>("decided_at"),
    field<&AdmissionRecord::policy_basis>("policy_basis"),
};

}  // namespace

// The argument's value is ignored; its type alone selects this overload.
std::span<const std::string_view> enum_names(AdmissionDecision) {
  return kDecisionNames;
}

std::string_view to_string(AdmissionDecision decision) {
  return kDecisionNames[static_cast<std::size_t>(decision)];
}

std::string AdmissionError::message() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Json:
      return registry::file_error_message(kind == Kind::Json, text);
    case Kind::NotFound:
      return fmt::format("admission record not found: {} v{}", package_id, version);
  }
  return text;
}

bool read_json(json::Reader& r, AdmissionRecord& out) {
  return json::read_record(r, out, kAdmissionRecord);
}
json::Value to_json(const AdmissionRecord& in) {
  return json::write_record(in, kAdmissionRecord);
}

// The result points at the registry's own records, in their order there, so it should not be kept
// across a change to the registry. No match gives an empty vector.
std::vector<const AdmissionRecord*> AdmissionRegistry::list_by_decision(
    AdmissionDecision decision) const {
  std::vector<const AdmissionRecord*> out;
  for (const AdmissionRecord& record : records()) {
    if (record.decision == decision) out.push_back(&record);
  }
  return out;
}

std::string AdmitError::message() const {
  switch (kind) {
    case Kind::Inventory:
      return fmt::format("inventory error: {}", inventory.message());
  }
  return inventory.message();
}

// Any decision, a denial or revocation included, needs the package to be installed; otherwise the
// inventory error is returned and the registry stays as it was. The record takes id, version and
// digest from the inventory entry, so a call without a version still stores a concrete one.
std::expected<AdmissionRecord, AdmitError> admit_package_with_policy_basis(
    std::string_view package_id, std::optional<std::string_view> version,
    AdmissionDecision decision, std::string reason, std::string policy_basis,
    const inventory::PackageInventory& inventory, AdmissionRegistry& admissions) {
  auto installed = inventory.find(package_id, version);
  if (!installed) {
    return std::unexpected(AdmitError{AdmitError::Kind::Inventory, std::move(installed.error())});
  }
  const inventory::InstalledPackageRecord& package = **installed;
  AdmissionRecord record{package.package_id, package.version,      package.package_digest, decision,
                         std::move(reason),  support::time::now(), std::move(policy_basis)};
  // Passed as an lvalue because the same record is returned to the caller afterwards.
  admissions.upsert(record);
  return record;
}

std::expected<AdmissionRecord, AdmitError> admit_package(
    std::string_view package_id, std::optional<std::string_view> version,
    AdmissionDecision decision, std::string reason, const inventory::PackageInventory& inventory,
    AdmissionRegistry& admissions) {
  return admit_package_with_policy_basis(package_id, version, decision, std::move(reason),
                                         std::string(kLocalDefaultBasis), inventory, admissions);
}

// The decision is fixed to Admitted and the caller names the policy basis, the reverse of
// admit_package.
std::expected<AdmissionRecord, AdmitError> certify_package(
    std::string_view package_id, std::optional<std::string_view> version, std::string reason,
    std::string policy_basis, const inventory::PackageInventory& inventory,
    AdmissionRegistry& admissions) {
  return admit_package_with_policy_basis(package_id, version, AdmissionDecision::Admitted,
                                         std::move(reason), std::move(policy_basis), inventory,
                                         admissions);
}

}  // namespace zorvane_core::package::admission
