#include "zvpkg-cli/cmd/listing.hpp"

#include <fmt/format.h>

#include <iterator>
#include <vector>

#include "support/time.hpp"
#include "support/utf8.hpp"

namespace zvpkg::cmd::listing {

namespace {

using core::activation::ActivationRecord;
using core::activation::ActivationRegistry;
using core::admission::AdmissionDecision;
using core::admission::AdmissionRecord;
using core::admission::AdmissionRegistry;
using core::inventory::GovernanceMetadataSummary;
using core::inventory::InstalledPackageRecord;
using core::inventory::InventoryError;
using core::inventory::PackageInventory;

// The order must match the cells in asset_row and in the withdrawn rows of all_assets. Widths
// leave out the single space between columns, so VERSION starts at offset 41. The last width is 0
// because append_line does not pad the last cell.
constexpr Column kAssetTable[] = {{"ASSET ID", 40}, {"VERSION", 10},    {"KIND", 20},
                                  {"ROLE", 16},     {"IDENTITY", 18},   {"WORKSPACE", 18},
                                  {"STATE", 12},    {"CAPABILITIES", 0}};
// The order must match the cells in authorized_assets. RESOURCE comes from the activation record,
// which is why this listing has its own table.
constexpr Column kAuthorizedTable[] = {{"ASSET ID", 40}, {"VERSION", 10},    {"ROLE", 16},
                                       {"IDENTITY", 18}, {"WORKSPACE", 18},  {"STATE", 12},
                                       {"RESOURCE", 16}, {"CAPABILITIES", 0}};
// Admission records know nothing of kind or governance, so this table has just what such a record
// can fill.
constexpr Column kDecisionTable[] = {
    {"ASSET ID", 40}, {"VERSION", 10}, {"STATE", 12}, {"REASON", 0}};

// Code points of UTF-8 text: every byte that does not continue a sequence.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. For "é", bytes
  // C3 A9, C3 gives C0 and counts, A9 gives 80 and does not, so the result is 1. Padding by bytes
  // would shift the columns after such text.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

// A table's lines: the header goes first once there is a row.
class Table {
 public:
  explicit Table(std::span<const Column> columns) : columns_(columns) {}

  void row(std::initializer_list<std::string_view> cells) {
    // The cells are copied into rows_ at once, so views of temporaries, such as a joined list,
    // need to last only until the call ends. A row must not have more cells than the table has
    // columns, since append_line looks up the width by cell index.
    append_line(rows_, columns_, std::span(cells.begin(), cells.size()));
    ++count_;
  }

  // The header and the rows, or `empty` alone when there are no rows.
  std::string finish(std::string_view empty) && {
    // The && qualifier makes callers write std::move(table).finish(...), which marks the table as
    // used up.
    if (count_ == 0) return std::string(empty);
    std::vector<std::string_view> titles;
    for (const Column& column : columns_) titles.push_back(column.title);
    std::string out;
    append_line(out, columns_, titles);
    return out + rows_;
  }

 private:
  // Only a view, so the column array must outlive the table; the constexpr arrays above do.
  std::span<const Column> columns_;
  std::string rows_;
  std::size_t count_ = 0;
};

// Role, identity or workspace of a record: "-" unless its summary's governance has the field.
std::string_view governance_field(const InstalledPackageRecord& record,
                                  std::optional<std::string> GovernanceMetadataSummary::*field) {
  // Both levels are optional and have to be checked before the dereference below. There the
  // governance summary is dereferenced first and the member chosen by field is taken from it, so
  // one function serves three columns. The returned view points into the record, or at a literal.
  if (!record.manifest_summary || !record.manifest_summary->governance) return "-";
  const std::optional<std::string>& value = *record.manifest_summary->governance.*field;
  return value ? std::string_view(*value) : std::string_view("-");
}

const AdmissionRecord* admission_of(const AdmissionRegistry& admissions,
                                    const InstalledPackageRecord& record) {
  return admissions.find(record.package_id, record.version);
}

const ActivationRecord* activation_of(const ActivationRegistry& activations,
                                      const InstalledPackageRecord& record) {
  return activations.find(record.package_id, record.version);
}

AssetState state_of(const InstalledPackageRecord& record, const AdmissionRegistry& admissions,
                    const ActivationRegistry& activations) {
  return asset_state(admission_of(admissions, record),
                     activation_of(activations, record) != nullptr);
}

// The state is passed in because the callers have already worked it out, assets_in_state to filter
// by it.
void asset_row(Table& table, const InstalledPackageRecord& record, AssetState state) {
  table.row({record.package_id, record.version, record.kind,
             governance_field(record, &GovernanceMetadataSummary::package_role),
             governance_field(record, &GovernanceMetadataSummary::identity_scope),
             governance_field(record, &GovernanceMetadataSummary::workspace_scope),
             state_word(state), joined(record.capabilities)});
}

// Every installed package, then the withdrawn ones no longer installed.
std::string all_assets(const PackageInventory& inventory, const AdmissionRegistry& admissions,
                       const ActivationRegistry& activations) {
  Table table(kAssetTable);
  for (const InstalledPackageRecord& record : inventory.packages()) {
    asset_row(table, record, state_of(record, admissions, activations));
  }
  // Installed packages with a revoked admission already got their row in the loop above, as
  // withdrawn, so this loop skips them and adds the rest.
  for (const AdmissionRecord* revoked : admissions.list_by_decision(AdmissionDecision::Revoked)) {
    auto installed = inventory.find(revoked->package_id, revoked->version);
    // A pair recorded twice in the inventory is installed too.
    if (installed || installed.error().kind == InventoryError::Kind::MultipleVersions) continue;
    // The inventory has no record to read the details from, hence the dashes.
    table.row({revoked->package_id, revoked->version, "-", "-", "-", "-",
               state_word(AssetState::Withdrawn), "-"});
  }
  return std::move(table).finish("no assets registered\n");
}

std::string assets_in_state(AssetState wanted, const PackageInventory& inventory,
                            const AdmissionRegistry& admissions,
                            const ActivationRegistry& activations) {
  Table table(kAssetTable);
  for (const InstalledPackageRecord& record : inventory.packages()) {
    // A package with a denied admission appears among the registered ones, because asset_state
    // gives that state for it.
    if (state_of(record, admissions, activations) == wanted) asset_row(table, record, wanted);
  }
  return std::move(table).finish(fmt::format("no assets with state: {}\n", state_word(wanted)));
}

std::string authorized_assets(const PackageInventory& inventory,
                              const AdmissionRegistry& admissions,
                              const ActivationRegistry& activations) {
  Table table(kAuthorizedTable);
  for (const InstalledPackageRecord& record : inventory.packages()) {
    const ActivationRecord* activation = activation_of(activations, record);
    // An activation alone is not enough: asset_state is asked with authorized set to true, so a
    // denied or revoked admission still keeps the package out. A package with no admission record
    // passes.
    if (activation == nullptr ||
        asset_state(admission_of(admissions, record), true) != AssetState::Authorized) {
      continue;
    }
    // The last column shows the capabilities bound by the activation, not the full list that the
    // package declares.
    table.row({record.package_id, record.version,
               governance_field(record, &GovernanceMetadataSummary::package_role),
               governance_field(record, &GovernanceMetadataSummary::identity_scope),
               governance_field(record, &GovernanceMetadataSummary::workspace_scope),
               state_word(AssetState::Authorized), activation->resource_profile,
               joined(activation->capability_bindings)});
  }
  return std::move(table).finish("no assets with state: authorized\n");
}

// Every admission record with the decision, installed or not.
std::string decisions(AdmissionDecision decision, std::string_view word,
                      const AdmissionRegistry& admissions) {
  // The word is passed in because a denied decision has no AssetState of its own. It fills the
  // STATE column and also the message for an empty listing.
  Table table(kDecisionTable);
  for (const AdmissionRecord* record : admissions.list_by_decision(decision)) {
    table.row({record->package_id, record->version, word, record->reason});
  }
  return std::move(table).finish(fmt::format("no assets with state: {}\n", word));
}

void labelled(std::string& out, std::string_view label, std::string_view value) {
  constexpr std::size_t kWidth = 15;
  const std::size_t start = out.size();
  out += label;
  out += ':';
  const std::size_t used = out.size() - start;
  out.append(used < kWidth ? kWidth - used : 1, ' ');
  out += support::utf8::printable(value);
  out += '\n';
}

std::string plain_time(support::time::Instant instant) {
  return support::time::format(instant, support::time::Style::Plain);
}

}  // namespace

void append_line(std::string& out, std::span<const Column> columns,
                 std::span<const std::string_view> cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string cell = support::utf8::printable(cells[i]);
    out += cell;
    if (i + 1 == cells.size()) break;
    const std::size_t used = characters(cell);
    if (used < columns[i].width) out.append(columns[i].width - used, ' ');
    out += ' ';
  }
  out += '\n';
}

// listing_for accepts each of these words as a filter, so a change here has to be made there too.
std::string_view state_word(AssetState state) {
  switch (state) {
    case AssetState::Registered:
      return "registered";
    case AssetState::Certified:
      return "certified";
    case AssetState::Authorized:
      return "authorized";
    case AssetState::Withdrawn:
      return "withdrawn";
  }
  return {};
}

// With no admission record or an admitted one, an activation makes the package authorized; without
// an activation it is registered or certified respectively. Any other decision outweighs the
// activation: revoked gives withdrawn, and denied falls back to registered.
AssetState asset_state(const AdmissionRecord* admission, bool authorized) {
  if (admission == nullptr || admission->decision == AdmissionDecision::Admitted) {
    if (authorized) return AssetState::Authorized;
    return admission == nullptr ? AssetState::Registered : AssetState::Certified;
  }
  return admission->decision == AdmissionDecision::Revoked ? AssetState::Withdrawn
                                                           : AssetState::Registered;
}

// Each state but denied has two accepted words, and the match is case-sensitive, so "Certified"
// gives nullopt. Listing::All has no word; run_list picks it when no filter is given.
std::optional<Listing> listing_for(std::string_view word) {
  if (word == "registered" || word == "installed") return Listing::Registered;
  if (word == "certified" || word == "admitted") return Listing::Certified;
  if (word == "authorized" || word == "activated") return Listing::Authorized;
  if (word == "withdrawn" || word == "revoked") return Listing::Withdrawn;
  if (word == "denied") return Listing::Denied;
  return std::nullopt;
}

std::string render_listing(Listing listing, const PackageInventory& inventory,
                           const AdmissionRegistry& admissions,
                           const ActivationRegistry& activations) {
  switch (listing) {
    case Listing::All:
      return all_assets(inventory, admissions, activations);
    case Listing::Registered:
      return assets_in_state(AssetState::Registered, inventory, admissions, activations);
    case Listing::Certified:
      return assets_in_state(AssetState::Certified, inventory, admissions, activations);
    case Listing::Authorized:
      return authorized_assets(inventory, admissions, activations);
    case Listing::Withdrawn:
      // Read from the admission records and not by state, so that packages which have left the
      // inventory are listed too. The denied listing below works the same way.
      return decisions(AdmissionDecision::Revoked, state_word(AssetState::Withdrawn), admissions);
    case Listing::Denied:
      return decisions(AdmissionDecision::Denied, "denied", admissions);
  }
  return {};
}

// The writer is a parameter, so the same fields in the same order can be laid out in another
// style. A field without a value gets no line at all, unlike in the tables, where it shows as a
// dash.
void governance_lines(std::string& out, const GovernanceMetadataSummary& governance,
                      LineWriter line) {
  const auto present = [&](std::string_view label, const std::optional<std::string>& value) {
    if (value) line(out, label, *value);
  };
  present("package_role", governance.package_role);
  present("identity_scope", governance.identity_scope);
  present("workspace_scope", governance.workspace_scope);
  present("source_owner_repo", governance.source_owner_repo);
  present("tenant_id", governance.tenant_id);
  present("repo_scope", governance.repo_scope);
  if (!governance.overlay_of.empty()) line(out, "overlay_of", joined(governance.overlay_of));
}

// Writes nothing when there is no governance summary, so callers need not check for one.
void print_governance_metadata(std::string& out,
                               const std::optional<GovernanceMetadataSummary>& governance) {
  if (governance) governance_lines(out, *governance, labelled);
}

std::string show_record(const InstalledPackageRecord& record) {
  std::string out;
  labelled(out, "package_id", record.package_id);
  labelled(out, "version", record.version);
  labelled(out, "kind", record.kind);
  labelled(out, "digest", record.package_digest);
  labelled(out, "registered_at", plain_time(record.installed_at));
  labelled(out, "acquired_from", record.source_path);
  labelled(out, "asset_store", record.store_path);
  labelled(out, "signatures", fmt::format("{}", record.signature_count));
  labelled(out, "attestations", fmt::format("{}", record.attestation_count));
  // Written even when the list is empty, whereas the binary and skills lines below appear only if
  // the record has them.
  labelled(out, "capabilities", joined(record.capabilities));
  // The outer optional has to be checked here, because the governance summary lies inside it; the
  // callee checks the inner one.
  if (record.manifest_summary) print_governance_metadata(out, record.manifest_summary->governance);
  if (record.binary_path) labelled(out, "binary", *record.binary_path);
  if (record.skills_dir) labelled(out, "skills", *record.skills_dir);
  return out;
}

// Null gives an empty string, so run_show can print the result without checking whether an
// acquisition was recorded.
std::string show_acquisition(const core::acquire::AcquisitionRecord* record) {
  std::string out;
  if (record == nullptr) return out;
  labelled(out, "acquire_ref", record->acquire_ref);
  if (record->digest) labelled(out, "acquire_digest", *record->digest);
  return out;
}

std::string show_certification(const AdmissionRecord* record) {
  std::string out;
  // No record means that no decision has been made, which is shown as registered, without a
  // reason, time or basis.
  if (record == nullptr) {
    labelled(out, "certification", state_word(AssetState::Registered));
    return out;
  }
  // Stays "denied" unless one of the two checks below replaces it. A denied package is thus named
  // as such here, while asset_state counts it as registered.
  std::string_view word = "denied";
  if (record->decision == AdmissionDecision::Admitted) word = state_word(AssetState::Certified);
  if (record->decision == AdmissionDecision::Revoked) word = state_word(AssetState::Withdrawn);
  labelled(out, "certification", word);
  if (!record->reason.empty()) labelled(out, "cert_reason", record->reason);
  labelled(out, "certified_at", plain_time(record->decided_at));
  labelled(out, "cert_basis", record->policy_basis);
  return out;
}

// The result depends on the activation record alone. The admission decision, which asset_state
// also weighs, is shown by show_certification.
std::string show_authorization(const ActivationRecord* record) {
  std::string out;
  if (record == nullptr) {
    labelled(out, "authorization", "-");
    return out;
  }
  labelled(out, "authorization", state_word(AssetState::Authorized));
  labelled(out, "auth_bindings", joined(record->capability_bindings));
  labelled(out, "auth_resource", record->resource_profile);
  labelled(out, "authorized_at", plain_time(record->activated_at));
  labelled(out, "auth_basis", record->activation_basis);
  return out;
}

}  // namespace zvpkg::cmd::listing
