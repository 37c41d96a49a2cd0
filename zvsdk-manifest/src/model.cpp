/*
 * Reads module and agent manifests from TOML text or from a file into plain records. Each section
 * has a read_toml overload that passes a static table of its fields to read_record, and the tables
 * of the two whole manifests list the sections as their fields. The file functions share one
 * helper that reads the text, runs the text reader on it and folds both kinds of failure into
 * ManifestFileError. Reading settles only the shape of the data; rules such as non-empty
 * capability lists are tested in validate_bundle.
 */
#include "zvsdk-manifest/model.hpp"

#include <fmt/format.h>

#include <array>

#include "support/files.hpp"
#include "support/toml_read.hpp"

namespace zvsdk_manifest::model {

namespace {

using support::record::field;
using support::record::Presence;
using support::record::Table;
using support::toml::Node;
using support::toml::Reader;

// Every record skips keys it does not declare and elements beyond its last field.
constexpr support::record::Rules lenient(std::string_view name) {
  return {name, support::record::UndeclaredKeys::Skip, support::record::ExtraElements::Ignore};
}

// Indexed by the numeric value of ModuleKind, for reading and for writing, so the names must stand
// in the order of the enumerators. For example, "control" is found at index 1, which casts to
// ModuleKind::Control, and to_string maps that back to "control".
constexpr std::array<std::string_view, 3> kKindNames = {"work", "control", "substrate"};

}  // namespace

std::string_view to_string(ModuleKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

// The read_toml overloads stand outside the unnamed namespace, beside the types they fill, where
// argument-dependent lookup can find them.
bool read_toml(Reader& r, const Node& node, ModuleKind& out) {
  std::size_t index = 0;
  if (!support::toml::read_enum(r, node, kKindNames, support::toml::EnumForms::StringOrTable,
                                index)) {
    return false;
  }
  // The cast is reached only after a successful read, so a failed one leaves out unchanged.
  out = static_cast<ModuleKind>(index);
  return true;
}

// A field without a Presence argument is required. Reordering the table would change which array
// element fills which field, and also which missing key is reported first.
bool read_toml(Reader& r, const Node& node, ModuleSection& out) {
  static constexpr Table fields{
      lenient("ModuleSection"),
      field<&ModuleSection::id>("id"),
      field<&ModuleSection::version>("version"),
      field<&ModuleSection::kind>("kind"),
      field<&ModuleSection::capabilities>("capabilities"),
      field<&ModuleSection::skills>("skills", Presence::Default),
  };
  return read_record(r, node, out, fields);
}

bool read_toml(Reader& r, const Node& node, OntologySection& out) {
  static constexpr Table fields{
      lenient("OntologySection"),
      field<&OntologySection::context>("context"),
      field<&OntologySection::type>("type"),
  };
  return read_record(r, node, out, fields);
}

// wasm has to be written even when it is false: a [build] section holding just native_helper =
// true fails to read.
bool read_toml(Reader& r, const Node& node, BuildSection& out) {
  static constexpr Table fields{
      lenient("BuildSection"),
      field<&BuildSection::wasm>("wasm"),
      field<&BuildSection::native_helper>("native_helper", Presence::Default),
  };
  return read_record(r, node, out, fields);
}

// An [io] section with neither key reads as a present section with two empty lists, which stays
// distinct from a manifest that has no [io] at all.
bool read_toml(Reader& r, const Node& node, IoSection& out) {
  static constexpr Table fields{
      lenient("IoSection"),
      field<&IoSection::inputs>("inputs", Presence::Default),
      field<&IoSection::outputs>("outputs", Presence::Default),
  };
  return read_record(r, node, out, fields);
}

// Presence::Optional is not the same as the Default used in the other tables: the keys may be left
// out of a table, but both values are needed when the section is read by position.
bool read_toml(Reader& r, const Node& node, RuntimeSection& out) {
  static constexpr Table fields{
      lenient("RuntimeSection"),
      field<&RuntimeSection::llm_backend>("llm_backend", Presence::Optional),
      field<&RuntimeSection::llm_model_class>("llm_model_class", Presence::Optional),
  };
  return read_record(r, node, out, fields);
}

// The order here is that of the struct, whereas kGovernance, which writes the same fields in
// lower.cpp, uses byte order. A field added to the section needs an entry in both tables.
bool read_toml(Reader& r, const Node& node, GovernanceSection& out) {
  static constexpr Table fields{
      lenient("GovernanceSection"),
      field<&GovernanceSection::package_role>("package_role", Presence::Default),
      field<&GovernanceSection::identity_scope>("identity_scope", Presence::Default),
      field<&GovernanceSection::source_owner_repo>("source_owner_repo", Presence::Default),
      field<&GovernanceSection::tenant_id>("tenant_id", Presence::Default),
      field<&GovernanceSection::workspace_scope>("workspace_scope", Presence::Default),
      field<&GovernanceSection::repo_scope>("repo_scope", Presence::Default),
      field<&GovernanceSection::overlay_of>("overlay_of", Presence::Default),
  };
  return read_record(r, node, out, fields);
}

// The last three sections land in std::optional members, so later steps can tell a missing section
// from an empty one; lowering and validation both depend on that.
bool read_toml(Reader& r, const Node& node, SemanticModuleManifest& out) {
  static constexpr Table fields{
      lenient("SemanticModuleManifest"),
      field<&SemanticModuleManifest::module>("module"),
      field<&SemanticModuleManifest::ontology>("ontology"),
      field<&SemanticModuleManifest::build>("build"),
      field<&SemanticModuleManifest::io>("io", Presence::Default),
      field<&SemanticModuleManifest::runtime>("runtime", Presence::Default),
      field<&SemanticModuleManifest::governance>("governance", Presence::Default),
  };
  return read_record(r, node, out, fields);
}

// The capabilities key must be present, but an empty list is accepted here and turned down later
// by validate_bundle as AgentNoCapabilities.
bool read_toml(Reader& r, const Node& node, AgentSection& out) {
  static constexpr Table fields{
      lenient("AgentSection"),
      field<&AgentSection::id>("id"),
      field<&AgentSection::version>("version"),
      field<&AgentSection::category>("category"),
      field<&AgentSection::capabilities>("capabilities"),
  };
  return read_record(r, node, out, fields);
}

// Because of the lenient rules, an entry may carry further keys next to its id; they are dropped
// and do not reach the bundle.
bool read_toml(Reader& r, const Node& node, AgentModuleRef& out) {
  static constexpr Table fields{
      lenient("AgentModuleRef"),
      field<&AgentModuleRef::id>("id"),
  };
  return read_record(r, node, out, fields);
}

// modules has no default, so an agent manifest without it fails to read, even though an agent may
// do without governance.
bool read_toml(Reader& r, const Node& node, AgentManifest& out) {
  static constexpr Table fields{
      lenient("AgentManifest"),
      field<&AgentManifest::agent>("agent"),
      field<&AgentManifest::modules>("modules"),
      field<&AgentManifest::governance>("governance", Presence::Default),
  };
  return read_record(r, node, out, fields);
}

std::expected<SemanticModuleManifest, ReadError> read_module_manifest(std::string_view text) {
  return support::toml::read_document<SemanticModuleManifest>(text);
}

std::expected<AgentManifest, ReadError> read_agent_manifest(std::string_view text) {
  return support::toml::read_document<AgentManifest>(text);
}

std::string ManifestFileError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("io error: {}", detail);
    case Kind::Toml:
      // Leaves the switch for the return below it, which also gives the function a result on each
      // path.
      break;
  }
  return fmt::format("toml parse error: {}", detail);
}

namespace {

// T is named by the caller because it cannot be deduced from the arguments; Read is deduced from
// the function passed in.
template <class T, class Read>
std::expected<T, ManifestFileError> read_file_with(const std::filesystem::path& path, Read read) {
  auto text = support::files::read_file(path);
  if (!text)
    return std::unexpected(ManifestFileError{ManifestFileError::Kind::Io, text.error().text});
  // The text lives until this function returns, so the view handed to the reader stays valid
  // during parsing. The records own their strings and do not refer to it afterwards.
  auto manifest = read(*text);
  if (!manifest) {
    // Only the message of the reading error is kept; a caller that needs the ReadError itself has
    // to use the text functions.
    return std::unexpected(
        ManifestFileError{ManifestFileError::Kind::Toml, manifest.error().message()});
  }
  return std::move(*manifest);
}

}  // namespace

std::expected<SemanticModuleManifest, ManifestFileError> read_module_manifest_file(
    const std::filesystem::path& path) {
  return read_file_with<SemanticModuleManifest>(path, read_module_manifest);
}

std::expected<AgentManifest, ManifestFileError> read_agent_manifest_file(
    const std::filesystem::path& path) {
  return read_file_with<AgentManifest>(path, read_agent_manifest);
}

}  // namespace zvsdk_manifest::model
