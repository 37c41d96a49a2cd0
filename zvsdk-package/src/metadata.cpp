/*
 * Checks that a package's SBOM, provenance and Nix metadata are present and parse as JSON records
 * of the expected shape. Each record type has a read_json overload whose table ties JSON keys to
 * members, and check runs the parse for one type. validate_metadata_refs goes through the three in
 * a fixed order and stops at the first error, which MetadataError::message turns into text.
 */
#include "zvsdk-package/metadata.hpp"

#include <fmt/format.h>

#include <array>

namespace zvsdk_package::metadata {

namespace {

namespace json = support::json;
using support::record::field;
using support::record::Presence;
using support::record::Table;

// The fields exist to be parsed into; their values are not compared with anything here, so any
// string serves as a version or license.
struct SbomRef {
  std::string spdx_version;
  std::string data_license;
  std::string spdx_id;
  std::string name;
  std::string document_namespace;
};

struct ProvenanceRef {
  std::string builder;
  std::string build_type;
};

// The std::optional members are the ones the table below marks Presence::Optional; the two lists
// have to agree.
struct NixMetadataRef {
  std::string source_revision;
  std::string flake_lock_digest;
  std::optional<std::string> derivation;
  std::optional<std::string> output_hash;
};

bool read_json(json::Reader& r, SbomRef& out) {
  static constexpr Table kFields{
      "SbomRef",
      field<&SbomRef::spdx_version>("spdxVersion"),
      field<&SbomRef::data_license>("dataLicense"),
      field<&SbomRef::spdx_id>("SPDXID"),
      field<&SbomRef::name>("name"),
      field<&SbomRef::document_namespace>("documentNamespace"),
  };
  return json::read_record(r, out, kFields);
}

bool read_json(json::Reader& r, ProvenanceRef& out) {
  static constexpr Table kFields{
      "ProvenanceRef",
      field<&ProvenanceRef::builder>("builder"),
      field<&ProvenanceRef::build_type>("buildType"),
  };
  return json::read_record(r, out, kFields);
}

bool read_json(json::Reader& r, NixMetadataRef& out) {
  // The two optional fields may be absent from an object, but a positional array holds all four.
  static constexpr Table kFields{
      "NixMetadataRef",
      field<&NixMetadataRef::source_revision>("sourceRevision"),
      field<&NixMetadataRef::flake_lock_digest>("flakeLockDigest"),
      field<&NixMetadataRef::derivation>("derivation", Presence::Optional),
      field<&NixMetadataRef::output_hash>("outputHash", Presence::Optional),
  };
  return json::read_record(r, out, kFields);
}

// The parsed record is dropped, and only success or the parse error survives. The caller supplies
// the kind because the JSON error alone does not tell which document failed.
template <class T>
std::expected<void, MetadataError> check(std::string_view bytes, MetadataError::Kind invalid) {
  auto read = json::read_document<T>(bytes);
  if (!read) return std::unexpected(MetadataError{invalid, std::move(read.error())});
  return {};
}

}  // namespace

// The json member is used only by the Invalid kinds; the Missing kinds are built with an empty
// one.
std::string MetadataError::message() const {
  switch (kind) {
    case Kind::MissingSbom:
      return "package must include an SBOM ref";
    case Kind::MissingProvenance:
      return "package must include a provenance ref";
    case Kind::MissingNix:
      return "package must include a Nix metadata ref";
    case Kind::InvalidSbom:
      return fmt::format("SBOM ref is not valid JSON: {}", json.message());
    case Kind::InvalidProvenance:
      return fmt::format("provenance ref is not valid JSON: {}", json.message());
    case Kind::InvalidNix:
      return fmt::format("Nix metadata ref is not valid JSON: {}", json.message());
  }
  return {};
}

std::expected<void, MetadataError> validate_metadata_refs(
    std::optional<std::string_view> sbom, std::optional<std::string_view> provenance,
    std::optional<std::string_view> nix) {
  using Kind = MetadataError::Kind;
  // Missing means no value at all. An empty text counts as present and then fails as invalid JSON.
  if (!sbom) return std::unexpected(MetadataError{Kind::MissingSbom, {}});
  if (auto ok = check<SbomRef>(*sbom, Kind::InvalidSbom); !ok) return ok;
  // Reached only once the SBOM has parsed: a malformed SBOM with no provenance gives InvalidSbom,
  // not MissingProvenance.
  if (!provenance) return std::unexpected(MetadataError{Kind::MissingProvenance, {}});
  if (auto ok = check<ProvenanceRef>(*provenance, Kind::InvalidProvenance); !ok) return ok;
  if (!nix) return std::unexpected(MetadataError{Kind::MissingNix, {}});
  return check<NixMetadataRef>(*nix, Kind::InvalidNix);
}

}  // namespace zvsdk_package::metadata
