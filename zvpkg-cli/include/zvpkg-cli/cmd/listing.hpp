// What list and show print: tables aligned by characters, the lifecycle state of each governed
// asset, and the labelled lines of one asset.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorvane-core/package/acquire.hpp"
#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/inventory.hpp"

namespace zvpkg::cmd::listing {

namespace core = zorvane_core::package;

// One column of a table. The last column is never padded, so its width is not used.
struct Column {
  std::string_view title;
  std::size_t width = 0;
};

// One line of `cells` under `columns`: each cell but the last padded with blanks to its
// column's width, counted in characters (a longer cell is written whole and shifts the rest),
// one blank between cells, and a line feed at the end. The cells come from archives and
// registry files: each is written as support::utf8::printable makes it, so that none can move
// the terminal's cursor or break the line.
void append_line(std::string& out, std::span<const Column> columns,
                 std::span<const std::string_view> cells);

enum class AssetState { Registered, Certified, Authorized, Withdrawn };

std::string_view state_word(AssetState state);

// The state of an installed package from its admission record, if any, and whether an
// authorization record exists: a revoked package is withdrawn and a denied one only registered,
// whatever its authorization.
AssetState asset_state(const core::admission::AdmissionRecord* admission, bool authorized);

// What `list` prints: every asset, or the selection of a `--state` word.
enum class Listing { All, Registered, Certified, Authorized, Withdrawn, Denied };

// The listing that a `--state` word selects, with its aliases (installed, admitted, activated,
// revoked); nothing for any other word, compared exactly.
std::optional<Listing> listing_for(std::string_view word);

// The table of the listing, or its one-line message when it has no rows.
std::string render_listing(Listing listing, const core::inventory::PackageInventory& inventory,
                           const core::admission::AdmissionRegistry& admissions,
                           const core::activation::ActivationRegistry& activations);

// Writes one line of a label and its value.
using LineWriter = void (*)(std::string& out, std::string_view label, std::string_view value);

// A line per governance field present, in the order of show and test, `overlay_of` joined with
// ", " and only when not empty.
void governance_lines(std::string& out,
                      const core::inventory::GovernanceMetadataSummary& governance,
                      LineWriter line);

// The lines of `show`. Each label and its colon take 15 characters, or one blank follows when
// they take that many or more; each value is written as support::utf8::printable makes it.
void print_governance_metadata(
    std::string& out, const std::optional<core::inventory::GovernanceMetadataSummary>& governance);
// The lines from the inventory record: identity, origin, counts, governance, binary and skills.
std::string show_record(const core::inventory::InstalledPackageRecord& record);
// Nothing without a record.
std::string show_acquisition(const core::acquire::AcquisitionRecord* record);
std::string show_certification(const core::admission::AdmissionRecord* record);
std::string show_authorization(const core::activation::ActivationRecord* record);

}  // namespace zvpkg::cmd::listing
