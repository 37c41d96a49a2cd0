/*
 * Joins the installed packages with their admission and activation records into a document of
 * assets, and renders that document as the text of a Nix attribute set. A package becomes an asset
 * only when it is admitted and has an activation record; acquisition and deployment data are
 * optional extras. Rendering passes a single output string down through the append helpers, along
 * with a watch that remembers the first value holding NUL, and such a value turns the whole render
 * into an error. Writing to disk renders first and touches the target only once the full text
 * exists.
 */
#include "zorvane-core/package/runtime_handoff.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "zorvane-core/package/paths.hpp"

namespace zorvane_core::package::runtime_handoff {

namespace model = zvsdk_package::model;
using inventory::InstalledPackageRecord;

namespace {

// Byte order of (package id, version); std::string compares its bytes as unsigned, and a
// prefix sorts first.
template <class T>
bool by_identity(const T* a, const T* b) {
  // Versions are ordered as text, not as numbers: "1.10.0" comes before "1.9.0", because '1' is
  // less than '9' at the third character.
  if (a->package_id != b->package_id) return a->package_id < b->package_id;
  return a->version < b->version;
}

// The records in (package id, version) order, those of one pair as they stand.
template <class T>
std::vector<const T*> sorted_by_identity(const std::vector<T>& items) {
  // The pointers lead into `items`, so the result is usable only while that vector lives and is
  // not resized.
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(&item);
  // Input already in order skips the sort; a document from build_runtime_handoff_document is such
  // input when it reaches the renderer. The sort must be stable, or records that share id and
  // version could change places.
  if (!std::is_sorted(out.begin(), out.end(), by_identity<T>)) {
    std::stable_sort(out.begin(), out.end(), by_identity<T>);
  }
  return out;
}

// Writes `text` as a double-quoted Nix string, quotes included. Bytes without a case of their own,
// NUL and the bytes of multi-byte UTF-8 characters among them, pass through unchanged.
void append_nix_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '$':
        // Only "${" opens an interpolation in a Nix string, so a lone '$' stays bare: "$5" is
        // written as it is, while "${x}" becomes "\${x}". In "$${x}" the first '$' is followed by
        // another '$' and stays bare, and the second is escaped. The length test comes first
        // because a '$' may be the last character.
        if (i + 1 < text.size() && text[i + 1] == '{') {
          out += "\\${";
          // The '{' went out with the escape; without this step the next round would write it a
          // second time.
          ++i;
        } else {
          out += '$';
        }
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

// Notes the attribute of the first value written that holds NUL, which no Nix string can hold.
struct NulWatch {
  std::optional<std::string> first;  // e.g. "certification.reason"

  // Once an attribute is noted, later values are not even searched, so the error names the first
  // one in writing order. A member is joined with a dot: "manifestSummary.refs.payload" and
  // "digest" give "manifestSummary.refs.payload.digest".
  void see(std::string_view text, std::string_view attribute, std::string_view member = {}) {
    if (first || text.find('\0') == std::string_view::npos) return;
    first.emplace(attribute);
    if (!member.empty()) first->append(".").append(member);
  }
};

// A text value of the document, watched under its attribute.
void append_value(std::string& out, NulWatch& watch, std::string_view attribute,
                  std::string_view text, std::string_view member = {}) {
  // A NUL does not stop the writing here. The text is appended regardless, and the renderer
  // discards the output after looking at the watch.
  watch.see(text, attribute, member);
  append_nix_string(out, text);
}

// Absent and empty stay distinct: no value gives null, an empty string gives "".
void append_optional_string(std::string& out, NulWatch& watch, std::string_view attribute,
                            const std::optional<std::string>& text) {
  if (text) {
    append_value(out, watch, attribute, *text);
  } else {
    out += "null";
  }
}

// Nix has no date type, so an instant is written as a quoted string.
void append_time(std::string& out, support::time::Instant instant) {
  append_nix_string(out, support::time::format(instant, support::time::Style::NumericOffset));
}

// Nix separates list elements by white space, not commas: the items a and b give [ "a" "b" ], and
// an empty list gives just the brackets with two spaces between them. A NUL in an item is reported
// under the list's attribute, without the item's index.
void append_string_list(std::string& out, NulWatch& watch, std::string_view attribute,
                        const std::vector<std::string>& items) {
  out += "[ ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    append_value(out, watch, attribute, items[i]);
  }
  out += " ]";
}

void append_ref(std::string& out, NulWatch& watch, std::string_view attribute,
                const model::RefDescriptor& ref) {
  out += "{ mediaType = ";
  append_value(out, watch, attribute, ref.media_type, "mediaType");
  out += "; digest = ";
  append_value(out, watch, attribute, ref.digest, "digest");
  // The size stands unquoted, as a Nix integer, unlike the three text members around it.
  fmt::format_to(std::back_inserter(out), "; size = {}; path = ", ref.size);
  append_value(out, watch, attribute, ref.path, "path");
  out += "; }";
}

void append_optional_ref(std::string& out, NulWatch& watch, std::string_view attribute,
                         const std::optional<model::RefDescriptor>& ref) {
  if (ref) {
    append_ref(out, watch, attribute, *ref);
  } else {
    out += "null";
  }
}

// The attribute paths passed to the watch are spelled out by hand and end up in error messages, so
// a renamed key must be changed both in the written text and in its path.
void append_manifest_summary(std::string& out, NulWatch& watch,
                             const inventory::ManifestSummary& summary) {
  out += "{ kind = ";
  append_value(out, watch, "manifestSummary.kind", summary.kind);
  out += "; capabilities = ";
  append_string_list(out, watch, "manifestSummary.capabilities", summary.capabilities);
  out += "; realizationRequirements = ";
  // Missing requirements make the whole attribute null, whereas requirements with empty lists
  // still give a set of three empty lists.
  if (const auto& requirements = summary.realization_requirements) {
    out += "{ modelInterfaces = ";
    append_string_list(out, watch, "manifestSummary.realizationRequirements.modelInterfaces",
                       requirements->model_interfaces);
    out += "; modelClasses = ";
    append_string_list(out, watch, "manifestSummary.realizationRequirements.modelClasses",
                       requirements->model_classes);
    out += "; backendFamilies = ";
    append_string_list(out, watch, "manifestSummary.realizationRequirements.backendFamilies",
                       requirements->backend_families);
    out += "; }";
  } else {
    out += "null";
  }
  const inventory::ManifestRefsSummary& refs = summary.refs;
  out += "; refs = { payload = ";
  // The payload is the one reference that must exist; the others may be null.
  append_ref(out, watch, "manifestSummary.refs.payload", refs.payload);
  out += "; ontology = ";
  append_optional_ref(out, watch, "manifestSummary.refs.ontology", refs.ontology);
  out += "; sbom = ";
  append_optional_ref(out, watch, "manifestSummary.refs.sbom", refs.sbom);
  out += "; provenance = ";
  append_optional_ref(out, watch, "manifestSummary.refs.provenance", refs.provenance);
  out += "; nix = ";
  append_optional_ref(out, watch, "manifestSummary.refs.nix", refs.nix);
  out += "; nativeBinaries = ";
  append_optional_ref(out, watch, "manifestSummary.refs.nativeBinaries", refs.native_binaries);
  out += "; skillAssets = ";
  append_optional_ref(out, watch, "manifestSummary.refs.skillAssets", refs.skill_assets);
  out += "; }; }";
}

// Each literal closes what the previous step left open before it names the next attribute, so
// steps cannot be moved or removed without also moving the "; " and "};" they carry. For example,
// the text ahead of manifestSummary first ends the acquisition set.
void append_asset(std::string& out, NulWatch& watch, const RuntimeHandoffAsset& asset) {
  out += "    {\n      packageId = ";
  append_value(out, watch, "packageId", asset.package_id);
  out += ";\n      version = ";
  append_value(out, watch, "version", asset.version);
  out += ";\n      kind = ";
  append_value(out, watch, "kind", asset.kind);
  out += ";\n      packageDigest = ";
  append_value(out, watch, "packageDigest", asset.package_digest);
  out += ";\n      registeredAt = ";
  append_time(out, asset.registered_at);

  out += ";\n      acquisition = { acquireRef = ";
  append_value(out, watch, "acquisition.acquireRef", asset.acquisition.acquire_ref);
  out += "; digest = ";
  append_optional_string(out, watch, "acquisition.digest", asset.acquisition.digest);

  out += "; };\n      manifestSummary = ";
  if (asset.manifest_summary) {
    append_manifest_summary(out, watch, *asset.manifest_summary);
  } else {
    out += "null";
  }

  // Doubled braces are how fmt writes a literal one: counts of 2 and 1 give trustMaterial = {
  // signatureCount = 2; attestationCount = 1; }.
  fmt::format_to(std::back_inserter(out),
                 ";\n      trustMaterial = {{ signatureCount = {}; attestationCount = {}; }}",
                 asset.signature_count, asset.attestation_count);

  const RuntimeCertification& certification = asset.certification;
  out += ";\n      certification = { decision = ";
  append_value(out, watch, "certification.decision", certification.decision);
  out += "; decidedAt = ";
  append_time(out, certification.decided_at);
  out += "; reason = ";
  append_value(out, watch, "certification.reason", certification.reason);
  out += "; policyBasis = ";
  append_value(out, watch, "certification.policyBasis", certification.policy_basis);

  const RuntimeAuthorization& authorization = asset.authorization;
  out += "; };\n      authorization = { authorizedAt = ";
  append_time(out, authorization.authorized_at);
  out += "; capabilityBindings = ";
  append_string_list(out, watch, "authorization.capabilityBindings",
                     authorization.capability_bindings);
  out += "; resourceProfile = ";
  append_value(out, watch, "authorization.resourceProfile", authorization.resource_profile);
  out += "; activationBasis = ";
  append_value(out, watch, "authorization.activationBasis", authorization.activation_basis);

  const RuntimeDeploymentMetadata& metadata = asset.deployment_metadata;
  out += "; };\n      deploymentMetadata = { owner = ";
  append_optional_string(out, watch, "deploymentMetadata.owner", metadata.owner);
  out += "; channel = ";
  append_optional_string(out, watch, "deploymentMetadata.channel", metadata.channel);
  out += "; purpose = ";
  append_optional_string(out, watch, "deploymentMetadata.purpose", metadata.purpose);
  // Closes both the deploymentMetadata set and the asset's own set. List elements take no
  // semicolon, so none follows the last brace.
  out += "; };\n    }\n";
}

}  // namespace

std::string HandoffError::message() const {
  if (kind == Kind::Nul) {
    return fmt::format("runtime handoff cannot hold NUL: {}@{} {}",
                       support::utf8::printable(package_id), support::utf8::printable(version),
                       attribute);
  }
  return text;
}

// The inventory drives the join: an admission or activation record without an installed package is
// never looked at. The two pointer arguments may be null, which leaves the defaults below in
// place.
RuntimeHandoffDocument build_runtime_handoff_document(
    const inventory::PackageInventory& inventory, const admission::AdmissionRegistry& admissions,
    const activation::ActivationRegistry& activations,
    const acquire::AcquisitionRegistry* acquisitions,
    const config::DeploymentMetadataIndex* metadata) {
  RuntimeHandoffDocument document;
  for (const InstalledPackageRecord* record : sorted_by_identity(inventory.packages())) {
    const admission::AdmissionRecord* admitted =
        admissions.find(record->package_id, record->version);
    // No record and any decision other than Admitted are treated alike: the package is left out
    // without an error.
    if (admitted == nullptr || admitted->decision != admission::AdmissionDecision::Admitted) {
      continue;
    }
    const activation::ActivationRecord* authorized =
        activations.find(record->package_id, record->version);
    if (authorized == nullptr) continue;
    const admission::AdmissionRecord& certification = *admitted;
    const activation::ActivationRecord& authorization = *authorized;

    // The default describes the installed package itself. An acquisition record replaces reference
    // and digest together, so the pair always comes from one source.
    RuntimeAcquisition acquisition{record->source_path, record->package_digest};
    if (acquisitions != nullptr) {
      if (const auto* fetched = acquisitions->find(record->package_id, record->version)) {
        acquisition = {fetched->acquire_ref, fetched->digest};
      }
    }
    // Stays empty when there is no index or no entry for this package, and its three attributes
    // are then rendered as null.
    RuntimeDeploymentMetadata deployment;
    if (metadata != nullptr) {
      auto found = metadata->find(identity::IdentityView{record->package_id, record->version});
      if (found != metadata->end()) {
        deployment = {found->second.owner, found->second.channel, found->second.purpose};
      }
    }
    // The values are given by position, so their order must follow the members' declarations;
    // neighbouring strings such as id, version and kind could be swapped without a compile error.
    // Since the loop passes only admitted records, the decision text is the same in every asset.
    document.assets.push_back(RuntimeHandoffAsset{
        record->package_id,
        record->version,
        record->kind,
        record->package_digest,
        record->installed_at,
        std::move(acquisition),
        record->manifest_summary,
        record->signature_count,
        record->attestation_count,
        RuntimeCertification{std::string(admission::to_string(certification.decision)),
                             certification.decided_at, certification.reason,
                             certification.policy_basis},
        RuntimeAuthorization{authorization.activated_at, authorization.capability_bindings,
                             authorization.resource_profile, authorization.activation_basis},
        std::move(deployment),
    });
  }
  // The time is stored in the document rather than read while rendering, so rendering the same
  // document twice gives the same text.
  document.generated_at = support::time::now();
  return document;
}

std::expected<std::string, HandoffError> render_runtime_handoff_nix(
    const RuntimeHandoffDocument& document) {
  std::string out =
      "# auxiliary debug projection; canonical source of truth is world TOML\n"
      "# canonical consume path is AI Zorvane OS Nix wrapper over world TOML\n"
      "{\n  schemaVersion = ";
  append_nix_string(out, kSchemaVersion);
  out += ";\n  generatedAt = ";
  append_time(out, document.generated_at);
  out += ";\n  assets = [\n";
  bool first = true;
  // Sorted again because a caller may have filled the document in another order; the output then
  // does not depend on it, except among assets with equal id and version.
  for (const RuntimeHandoffAsset* asset : sorted_by_identity(document.assets)) {
    if (!first) out += '\n';
    first = false;
    // A fresh watch for each asset ties a noted attribute to the asset whose id and version go
    // into the error. The first failing asset ends the render, and the text built so far is
    // dropped.
    NulWatch watch;
    append_asset(out, watch, *asset);
    if (watch.first) {
      return std::unexpected(HandoffError{.kind = HandoffError::Kind::Nul,
                                          .package_id = asset->package_id,
                                          .version = asset->version,
                                          .attribute = std::move(*watch.first)});
    }
  }
  // With no assets this directly follows the opening bracket's line, which leaves a valid empty
  // list.
  out += "  ];\n}\n";
  return out;
}

// Returns the quoted form, so a"b comes back as "a\"b". There is no NUL check on this path.
std::string nix_string(std::string_view text) {
  std::string out;
  append_nix_string(out, text);
  return out;
}

// These two write any text as it is: the document's renderer alone stops at NUL.
std::string render_string_list(const std::vector<std::string>& items) {
  std::string out;
  // The helper demands a watch, but nobody reads this one, so the empty attribute passed with it
  // never shows.
  NulWatch unused;
  append_string_list(out, unused, {}, items);
  return out;
}

std::string render_ref_descriptor(const model::RefDescriptor& ref) {
  std::string out;
  NulWatch unused;
  append_ref(out, unused, {}, ref);
  return out;
}

std::string default_runtime_handoff_path(std::string_view inventory_path) {
  return paths::beside(inventory_path, kFileName);
}

std::expected<void, HandoffError> write_runtime_handoff_nix_atomically(
    const std::filesystem::path& target, const RuntimeHandoffDocument& document) {
  // The text first: a document that cannot be rendered writes nothing at all.
  auto text = render_runtime_handoff_nix(document);
  if (!text) return std::unexpected(std::move(text.error()));
  // Turns a file error into this module's error type, keeping only its text, so all three file
  // steps below can fail the same way.
  auto io = [](support::files::IoError error) {
    return std::unexpected(
        HandoffError{.kind = HandoffError::Kind::Io, .text = std::move(error.text)});
  };
  auto file = support::files::AtomicFile::create(
      target, support::files::AtomicOptions{.create_parents = true, .replace_links = true});
  if (!file) return io(std::move(file.error()));
  if (auto written = file->write(*text); !written) return io(std::move(written.error()));
  // Reached only after the whole text was written without error; a failed commit is reported like
  // a failed write.
  if (auto committed = file->commit(); !committed) return io(std::move(committed.error()));
  return {};
}

}  // namespace zorvane_core::package::runtime_handoff
