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
  if (a->package_id != b->package_id) return a->package_id < b->package_id;
  return a->version < b->version;
}

// The records in (package id, version) order, those of one pair as they stand.
template <class T>
std::vector<const T*> sorted_by_identity(const std::vector<T>& items) {
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(&item);
  if (!std::is_sorted(out.begin(), out.end(), by_identity<T>)) {
    std::stable_sort(out.begin(), out.end(), by_identity<T>);
  }
  return out;
}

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
        if (i + 1 < text.size() && text[i + 1] == '{') {
          out += "\\${";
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

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_nix_string(out, *text);
  } else {
    out += "null";
  }
}

void append_time(std::string& out, support::time::Instant instant) {
  append_nix_string(out, support::time::format(instant, support::time::Style::NumericOffset));
}

void append_string_list(std::string& out, const std::vector<std::string>& items) {
  out += "[ ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    append_nix_string(out, items[i]);
  }
  out += " ]";
}

void append_ref(std::string& out, const model::RefDescriptor& ref) {
  out += "{ mediaType = ";
  append_nix_string(out, ref.media_type);
  out += "; digest = ";
  append_nix_string(out, ref.digest);
  fmt::format_to(std::back_inserter(out), "; size = {}; path = ", ref.size);
  append_nix_string(out, ref.path);
  out += "; }";
}

void append_optional_ref(std::string& out, const std::optional<model::RefDescriptor>& ref) {
  if (ref) {
    append_ref(out, *ref);
  } else {
    out += "null";
  }
}

void append_manifest_summary(std::string& out, const inventory::ManifestSummary& summary) {
  out += "{ kind = ";
  append_nix_string(out, summary.kind);
  out += "; capabilities = ";
  append_string_list(out, summary.capabilities);
  out += "; realizationRequirements = ";
  if (const auto& requirements = summary.realization_requirements) {
    out += "{ modelInterfaces = ";
    append_string_list(out, requirements->model_interfaces);
    out += "; modelClasses = ";
    append_string_list(out, requirements->model_classes);
    out += "; backendFamilies = ";
    append_string_list(out, requirements->backend_families);
    out += "; }";
  } else {
    out += "null";
  }
  const inventory::ManifestRefsSummary& refs = summary.refs;
  out += "; refs = { payload = ";
  append_ref(out, refs.payload);
  out += "; ontology = ";
  append_optional_ref(out, refs.ontology);
  out += "; sbom = ";
  append_optional_ref(out, refs.sbom);
  out += "; provenance = ";
  append_optional_ref(out, refs.provenance);
  out += "; nix = ";
  append_optional_ref(out, refs.nix);
  out += "; nativeBinaries = ";
  append_optional_ref(out, refs.native_binaries);
  out += "; skillAssets = ";
  append_optional_ref(out, refs.skill_assets);
  out += "; }; }";
}

void append_asset(std::string& out, const RuntimeHandoffAsset& asset) {
  out += "    {\n      packageId = ";
  append_nix_string(out, asset.package_id);
  out += ";\n      version = ";
  append_nix_string(out, asset.version);
  out += ";\n      kind = ";
  append_nix_string(out, asset.kind);
  out += ";\n      packageDigest = ";
  append_nix_string(out, asset.package_digest);
  out += ";\n      registeredAt = ";
  append_time(out, asset.registered_at);

  out += ";\n      acquisition = { acquireRef = ";
  append_nix_string(out, asset.acquisition.acquire_ref);
  out += "; digest = ";
  append_optional_string(out, asset.acquisition.digest);

  out += "; };\n      manifestSummary = ";
  if (asset.manifest_summary) {
    append_manifest_summary(out, *asset.manifest_summary);
  } else {
    out += "null";
  }

  fmt::format_to(std::back_inserter(out),
                 ";\n      trustMaterial = {{ signatureCount = {}; attestationCount = {}; }}",
                 asset.signature_count, asset.attestation_count);

  const RuntimeCertification& certification = asset.certification;
  out += ";\n      certification = { decision = ";
  append_nix_string(out, certification.decision);
  out += "; decidedAt = ";
  append_time(out, certification.decided_at);
  out += "; reason = ";
  append_nix_string(out, certification.reason);
  out += "; policyBasis = ";
  append_nix_string(out, certification.policy_basis);

  const RuntimeAuthorization& authorization = asset.authorization;
  out += "; };\n      authorization = { authorizedAt = ";
  append_time(out, authorization.authorized_at);
  out += "; capabilityBindings = ";
  append_string_list(out, authorization.capability_bindings);
  out += "; resourceProfile = ";
  append_nix_string(out, authorization.resource_profile);
  out += "; activationBasis = ";
  append_nix_string(out, authorization.activation_basis);

  const RuntimeDeploymentMetadata& metadata = asset.deployment_metadata;
  out += "; };\n      deploymentMetadata = { owner = ";
  append_optional_string(out, metadata.owner);
  out += "; channel = ";
  append_optional_string(out, metadata.channel);
  out += "; purpose = ";
  append_optional_string(out, metadata.purpose);
  out += "; };\n    }\n";
}

// The attribute of the first value of the asset that holds NUL, in the order of its block.
std::optional<std::string> nul_attribute(const RuntimeHandoffAsset& asset) {
  std::optional<std::string> found;
  auto check = [&](std::string_view attribute, std::string_view text) {
    if (!found && text.find('\0') != std::string_view::npos) found.emplace(attribute);
  };
  auto check_optional = [&](std::string_view attribute, const std::optional<std::string>& text) {
    if (text) check(attribute, *text);
  };
  auto check_list = [&](std::string_view attribute, const std::vector<std::string>& items) {
    for (const std::string& item : items) check(attribute, item);
  };
  auto check_ref = [&](const std::string& attribute, const model::RefDescriptor& ref) {
    check(attribute + ".mediaType", ref.media_type);
    check(attribute + ".digest", ref.digest);
    check(attribute + ".path", ref.path);
  };
  auto check_optional_ref = [&](const std::string& attribute,
                                const std::optional<model::RefDescriptor>& ref) {
    if (ref) check_ref(attribute, *ref);
  };
  check("packageId", asset.package_id);
  check("version", asset.version);
  check("kind", asset.kind);
  check("packageDigest", asset.package_digest);
  check("acquisition.acquireRef", asset.acquisition.acquire_ref);
  check_optional("acquisition.digest", asset.acquisition.digest);
  if (const auto& summary = asset.manifest_summary) {
    check("manifestSummary.kind", summary->kind);
    check_list("manifestSummary.capabilities", summary->capabilities);
    if (const auto& requirements = summary->realization_requirements) {
      check_list("manifestSummary.realizationRequirements.modelInterfaces",
                 requirements->model_interfaces);
      check_list("manifestSummary.realizationRequirements.modelClasses",
                 requirements->model_classes);
      check_list("manifestSummary.realizationRequirements.backendFamilies",
                 requirements->backend_families);
    }
    const inventory::ManifestRefsSummary& refs = summary->refs;
    check_ref("manifestSummary.refs.payload", refs.payload);
    check_optional_ref("manifestSummary.refs.ontology", refs.ontology);
    check_optional_ref("manifestSummary.refs.sbom", refs.sbom);
    check_optional_ref("manifestSummary.refs.provenance", refs.provenance);
    check_optional_ref("manifestSummary.refs.nix", refs.nix);
    check_optional_ref("manifestSummary.refs.nativeBinaries", refs.native_binaries);
    check_optional_ref("manifestSummary.refs.skillAssets", refs.skill_assets);
  }
  check("certification.decision", asset.certification.decision);
  check("certification.reason", asset.certification.reason);
  check("certification.policyBasis", asset.certification.policy_basis);
  check_list("authorization.capabilityBindings", asset.authorization.capability_bindings);
  check("authorization.resourceProfile", asset.authorization.resource_profile);
  check("authorization.activationBasis", asset.authorization.activation_basis);
  check_optional("deploymentMetadata.owner", asset.deployment_metadata.owner);
  check_optional("deploymentMetadata.channel", asset.deployment_metadata.channel);
  check_optional("deploymentMetadata.purpose", asset.deployment_metadata.purpose);
  return found;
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

RuntimeHandoffDocument build_runtime_handoff_document(
    const inventory::PackageInventory& inventory, const admission::AdmissionRegistry& admissions,
    const activation::ActivationRegistry& activations,
    const acquire::AcquisitionRegistry* acquisitions,
    const config::DeploymentMetadataIndex* metadata) {
  RuntimeHandoffDocument document;
  for (const InstalledPackageRecord* record : sorted_by_identity(inventory.packages())) {
    const admission::AdmissionRecord* admitted =
        admissions.find(record->package_id, record->version);
    if (admitted == nullptr || admitted->decision != admission::AdmissionDecision::Admitted) {
      continue;
    }
    const activation::ActivationRecord* authorized =
        activations.find(record->package_id, record->version);
    if (authorized == nullptr) continue;
    const admission::AdmissionRecord& certification = *admitted;
    const activation::ActivationRecord& authorization = *authorized;

    RuntimeAcquisition acquisition{record->source_path, record->package_digest};
    if (acquisitions != nullptr) {
      if (const auto* fetched = acquisitions->find(record->package_id, record->version)) {
        acquisition = {fetched->acquire_ref, fetched->digest};
      }
    }
    RuntimeDeploymentMetadata deployment;
    if (metadata != nullptr) {
      auto found = metadata->find(identity::IdentityView{record->package_id, record->version});
      if (found != metadata->end()) {
        deployment = {found->second.owner, found->second.channel, found->second.purpose};
      }
    }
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
  document.generated_at = support::time::now();
  return document;
}

std::expected<std::string, HandoffError> render_runtime_handoff_nix(
    const RuntimeHandoffDocument& document) {
  const std::vector<const RuntimeHandoffAsset*> assets = sorted_by_identity(document.assets);
  for (const RuntimeHandoffAsset* asset : assets) {
    if (auto attribute = nul_attribute(*asset)) {
      return std::unexpected(HandoffError{.kind = HandoffError::Kind::Nul,
                                          .package_id = asset->package_id,
                                          .version = asset->version,
                                          .attribute = std::move(*attribute)});
    }
  }
  std::string out =
      "# auxiliary debug projection; canonical source of truth is world TOML\n"
      "# canonical consume path is AI Zorvane OS Nix wrapper over world TOML\n"
      "{\n  schemaVersion = ";
  append_nix_string(out, kSchemaVersion);
  out += ";\n  generatedAt = ";
  append_time(out, document.generated_at);
  out += ";\n  assets = [\n";
  bool first = true;
  for (const RuntimeHandoffAsset* asset : assets) {
    if (!first) out += '\n';
    first = false;
    append_asset(out, *asset);
  }
  out += "  ];\n}\n";
  return out;
}

std::string nix_string(std::string_view text) {
  std::string out;
  append_nix_string(out, text);
  return out;
}

std::string render_string_list(const std::vector<std::string>& items) {
  std::string out;
  append_string_list(out, items);
  return out;
}

std::string render_ref_descriptor(const model::RefDescriptor& ref) {
  std::string out;
  append_ref(out, ref);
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
  auto io = [](support::files::IoError error) {
    return std::unexpected(
        HandoffError{.kind = HandoffError::Kind::Io, .text = std::move(error.text)});
  };
  auto file = support::files::AtomicFile::create(
      target, support::files::AtomicOptions{.create_parents = true, .replace_links = true});
  if (!file) return io(std::move(file.error()));
  if (auto written = file->write(*text); !written) return io(std::move(written.error()));
  if (auto committed = file->commit(); !committed) return io(std::move(committed.error()));
  return {};
}

}  // namespace zorvane_core::package::runtime_handoff
