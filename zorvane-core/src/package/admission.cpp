/*
 * Records a decision on an installed package (admitted, denied or revoked) and keeps the records
 * in a registry stored as a JSON document. Both admit_package and certify_package go through
 * admit_package_with_policy_basis, which takes the identity and digest from the inventory and puts
 * the record in the registry. None of them calls save, so the caller must do so to keep the
 * change. Package activation later looks up these records and goes on only for an admitted one.
 */
#include "zorvane-core/package/admission.hpp"

#include <fmt/format.h>

#include "support/json_read.hpp"
#include "support/json_time.hpp"
#include "support/json_write.hpp"

namespace zorvane_core::package::admission {

namespace json = support::json;
using support::record::field;
using support::record::Presence;
using support::record::Table;

namespace {

// to_string uses the numeric value of the enumerator as an index, so the order must follow the
// enum: 0 gives "admitted" and 2 gives "revoked".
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

// The defaults for id and version suit kinds whose message prints only the text.
std::unexpected<AdmissionError> fail(AdmissionError::Kind kind, std::string text,
                                     std::string_view package_id = {},
                                     std::string_view version = {}) {
  return std::unexpected(
      AdmissionError{kind, std::move(text), std::string(package_id), std::string(version)});
}

}  // namespace

// The unnamed argument only selects the overload by its type. The span refers to a constant array,
// so it stays valid for the whole run.
std::span<const std::string_view> enum_names(AdmissionDecision) {
  return kDecisionNames;
}

// Requires a declared enumerator, because the value is used directly as an array index.
std::string_view to_string(AdmissionDecision decision) {
  return kDecisionNames[static_cast<std::size_t>(decision)];
}

std::string AdmissionError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("io error: {}", text);
    case Kind::Json:
      return fmt::format("json error: {}", text);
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

// Accepts the list under "records" or "certifications", and serves load and save alike.
struct AdmissionRegistry::Format {
  static constexpr Table kTable{
      "AdmissionRegistry",
      field<&AdmissionRegistry::records_>("records", Presence::Default)
          .also_read_as("certifications"),
  };
};

AdmissionRegistry::AdmissionRegistry(std::vector<AdmissionRecord> records)
    : records_(std::move(records)) {}

// Only the error state of the result is tested; the value inside a successful read does not change
// what is returned. Unlike the activation registry, there is no second file name to try.
std::expected<AdmissionRegistry, AdmissionError> AdmissionRegistry::load(
    const std::filesystem::path& path) {
  AdmissionRegistry out;
  if (auto read = registry::read_document<AdmissionError>(path, out, Format::kTable); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

std::expected<void, AdmissionError> AdmissionRegistry::save(
    const std::filesystem::path& path) const {
  return registry::write_document<AdmissionError>(path, *this, Format::kTable);
}

// Returns the record whatever its decision, so finding one does not mean that the package is
// admitted. Callers must test decision, as activate_package does.
std::expected<const AdmissionRecord*, AdmissionError> AdmissionRegistry::find(
    std::string_view package_id, std::string_view version) const {
  const AdmissionRecord* found = records_.find(package_id, version);
  if (found == nullptr) return fail(AdmissionError::Kind::NotFound, {}, package_id, version);
  return found;
}

// The pointers refer to the registry's own records and follow the order of its list. They should
// not be kept across an upsert or remove. No match gives an empty vector.
std::vector<const AdmissionRecord*> AdmissionRegistry::list_by_decision(
    AdmissionDecision decision) const {
  std::vector<const AdmissionRecord*> out;
  for (const AdmissionRecord& record : records_.items()) {
    if (record.decision == decision) out.push_back(&record);
  }
  return out;
}

std::optional<AdmissionRecord> AdmissionRegistry::remove(std::string_view package_id,
                                                         std::string_view version) {
  return records_.remove(package_id, version);
}

void AdmissionRegistry::upsert(AdmissionRecord record) {
  records_.upsert(std::move(record));
}

std::string AdmitError::message() const {
  switch (kind) {
    case Kind::Inventory:
      return fmt::format("inventory error: {}", inventory.message());
  }
  return inventory.message();
}

// Stores the decision as given, without weighing it against an earlier one. The only failure is a
// package that the inventory lookup does not return.
std::expected<AdmissionRecord, AdmitError> admit_package_with_policy_basis(
    std::string_view package_id, std::optional<std::string_view> version,
    AdmissionDecision decision, std::string reason, std::string policy_basis,
    const inventory::PackageInventory& inventory, AdmissionRegistry& admissions) {
  auto installed = inventory.find(package_id, version);
  if (!installed) {
    return std::unexpected(AdmitError{AdmitError::Kind::Inventory, std::move(installed.error())});
  }
  const inventory::InstalledPackageRecord& package = **installed;
  // The digest is copied from the inventory at this moment, so the record names the contents that
  // the decision was about. Values go by position, and the order must match the members.
  AdmissionRecord record{package.package_id, package.version,      package.package_digest, decision,
                         std::move(reason),  support::time::now(), std::move(policy_basis)};
  admissions.upsert(record);
  return record;
}

// Supplies the local default as the policy basis; the decision remains the caller's choice.
std::expected<AdmissionRecord, AdmitError> admit_package(
    std::string_view package_id, std::optional<std::string_view> version,
    AdmissionDecision decision, std::string reason, const inventory::PackageInventory& inventory,
    AdmissionRegistry& admissions) {
  return admit_package_with_policy_basis(package_id, version, decision, std::move(reason),
                                         std::string(kLocalDefaultBasis), inventory, admissions);
}

// The reverse of admit_package: the decision is fixed to Admitted and the caller names the policy
// basis.
std::expected<AdmissionRecord, AdmitError> certify_package(
    std::string_view package_id, std::optional<std::string_view> version, std::string reason,
    std::string policy_basis, const inventory::PackageInventory& inventory,
    AdmissionRegistry& admissions) {
  return admit_package_with_policy_basis(package_id, version, AdmissionDecision::Admitted,
                                         std::move(reason), std::move(policy_basis), inventory,
                                         admissions);
}

}  // namespace zorvane_core::package::admission
