// The world file: the TOML document that says which packages an installation holds and how far
// each is governed, with the tenant, world, acquisition defaults, organizations, departments and
// agents around them.
//
// Loading reads the whole document into the raw records below, then checks it in a fixed order
// and stops at the first failed check. Only the desired package list survives a load.
//
// Reading rules shared by every record of the file:
// - a record is a table (standard, inline, array-of-tables element or dotted keys), keys taken in
//   document order and matched byte for byte; or an inline array read by position, every field
//   required and elements after the last field ignored;
// - an undeclared key is an error, except in a package's `acquire` and `metadata` tables, which
//   skip it with its value;
// - a date-time where a record is expected counts as a table holding the single key
//   "<date-time>": rejected by the strict records, read as an empty record by the two lenient
//   ones;
// - a package's `state` is one of the eight texts of `parse_desired_state`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/toml_error.hpp"
#include "zorvane-core/package/identity.hpp"

namespace zorvane_core::package::config {

// The base of the schema URIs of this system, and the one world schema that it reads.
inline constexpr std::string_view kSchemaBaseUri = "https://schema.ai-zorvane-os.org";
inline constexpr std::string_view kWorldSchemaUri =
    "https://schema.ai-zorvane-os.org/ai-zorvane-os/world/v1";
// The one distribution that a world may name.
inline constexpr std::string_view kDistribution = "ai-zorvane-os";

// How far a package is to be governed.
enum class DesiredState { Registered, Certified, Authorized, Withdrawn };

// "registered", "certified", "authorized" or "withdrawn".
std::string_view to_string(DesiredState state);
// One of the eight accepted texts: the four names above, or "installed", "admitted",
// "activated", "absent" for them, exactly.
std::optional<DesiredState> parse_desired_state(std::string_view text);

// Where a package archive comes from. Undeclared keys of the table are skipped.
struct AcquireSpec {
  std::optional<std::string> oci;
  std::optional<std::string> digest;
  std::optional<std::string> file;
  std::optional<std::string> registry;
  std::optional<std::string> channel;
  bool operator==(const AcquireSpec&) const = default;
};

// Deployment metadata of a package, passed through unchanged. Undeclared keys are skipped.
struct PackageMetadata {
  std::optional<std::string> owner;
  std::optional<std::string> channel;
  std::optional<std::string> purpose;
  bool operator==(const PackageMetadata&) const = default;
};

// The deployment metadata of desired packages by identity, searched by IdentityView too.
using DeploymentMetadataIndex = std::unordered_map<identity::Identity, PackageMetadata,
                                                   identity::IdentityHash, identity::IdentityEqual>;

// One [[package]] entry as written.
struct RawPackageSpec {
  std::optional<std::string> id;
  std::optional<std::string> version;
  DesiredState state = DesiredState::Registered;
  std::optional<AcquireSpec> acquire;
  std::optional<PackageMetadata> metadata;
  bool operator==(const RawPackageSpec&) const = default;
};

struct RawTenantSection {
  std::optional<std::string> organization_slug;
  std::optional<std::string> organization_display_name;
  std::optional<std::string> organization_email_domain;
  std::optional<std::string> bootstrap_seat_id;
  std::optional<std::string> organization_did;
  std::optional<std::string> department_did;
  std::optional<std::string> bootstrap_agent_did;
  bool operator==(const RawTenantSection&) const = default;
};

struct RawWorldSection {
  std::string distribution;
  std::string channel;
  std::optional<std::string> default_organization;
  std::optional<std::string> default_department;
  bool operator==(const RawWorldSection&) const = default;
};

struct RawAcquireDefaults {
  std::string registry;
  bool operator==(const RawAcquireDefaults&) const = default;
};

struct RawOrganization {
  std::string id;
  std::string display_name;
  std::optional<std::string> did;
  bool operator==(const RawOrganization&) const = default;
};

struct RawDepartment {
  std::string id;
  std::string organization;
  std::string display_name;
  std::optional<std::string> did;
  bool operator==(const RawDepartment&) const = default;
};

struct RawAgentOrganization {
  std::optional<std::string> department_did;
  std::optional<std::string> squad_urn;
  std::optional<std::string> guild_did;
  std::optional<std::string> agent_did;
  bool operator==(const RawAgentOrganization&) const = default;
};

struct RawAgentRuntime {
  std::optional<std::vector<std::string>> capabilities;
  bool operator==(const RawAgentRuntime&) const = default;
};

struct RawAgent {
  std::string id;
  std::optional<std::string> blueprint;
  std::string sku_family;
  std::optional<std::string> department;
  std::optional<std::string> service_name;
  std::optional<RawAgentOrganization> organization;
  std::optional<RawAgentRuntime> runtime;
  bool operator==(const RawAgent&) const = default;
};

// The document root.
struct RawZorvaneConfig {
  std::optional<std::string> schema;
  std::optional<RawTenantSection> tenant;
  std::optional<RawWorldSection> world;
  std::optional<RawAcquireDefaults> acquire;
  std::vector<RawOrganization> organization;
  std::vector<RawDepartment> department;
  std::vector<RawPackageSpec> package;
  std::vector<RawAgent> agent;
  bool operator==(const RawZorvaneConfig&) const = default;
};

// The error of loading a world file. The text form is exactly the kind's message with the
// values in place of its "{}" marks, in order.
struct ConfigError {
  enum class Kind {
    Io,                                     // "world file io error: {}"
    TomlParse,                              // "world file toml parse error: {}"
    PackageMetadata,                        // "failed to read package metadata from {}: {}"
    MissingPackageId,                       // "world file package entry is missing id"
    MissingPackageVersion,                  // "world file package entry is missing version"
    AcquireBothLocations,                   // "acquire must specify exactly one location: ..."
    AcquireNoLocation,                      // "acquire is missing location: ..."
    OciRequiresDigest,                      // "acquire.oci requires acquire.digest"
    InvalidDigest,                          // "invalid digest format: {} (...)"
    UnsupportedSchema,                      // "unsupported world schema: {}"
    RichRequiresSchema,                     // "rich world documents must set schema"
    SchemaRequiresWorld,                    // "world schema requires [world]"
    SchemaRequiresAcquire,                  // "world schema requires [acquire]"
    UnsupportedDistribution,                // "unsupported world.distribution: {}"
    DuplicateOrganization,                  // "duplicate organization id: {}"
    DuplicateDepartment,                    // "duplicate department id: {}"
    DuplicateAgent,                         // "duplicate agent id: {}"
    DuplicatePackage,                       // "duplicate package id/version pair: {}@{}"
    UnknownDefaultOrganization,             // world.default_organization not an organization
    UnknownDefaultDepartment,               // world.default_department not a department
    DefaultDepartmentOrganizationMismatch,  // default department of another organization
    DepartmentUnknownOrganization,          // department names no organization
    AgentMissingDepartment,                 // neither the agent nor the world names one
    AgentUnknownDepartment,                 // the agent's department is not a department
    AgentUnsupportedSkuFamily,              // sku_family not one of the three
    AgentMissingAuthority,                  // no blueprint and no organization.agent_did
    AgentInvalidBlueprint,                  // blueprint not "<package-id>@<version>"
    AgentUnknownBlueprint,                  // blueprint names no package entry
    AgentBlueprintNotAuthorized,            // blueprint package not in state authorized
    AgentBlueprintNotAgent,                 // blueprint package's archive is not an agent
  };

  Kind kind = Kind::Io;
  // The first value: the system's or the reader's text, the archive path, the digest, schema or
  // distribution, or the id of the organization, department, package or agent concerned.
  std::string subject;
  // The second value: the archive's error, the version, the organization, department or
  // sku_family named, or the blueprint.
  std::string value;
  // DefaultDepartmentOrganizationMismatch: world.default_organization.
  std::string default_organization;

  std::string message() const;
};

// One desired package after a successful load: id and version always present (from the entry
// or from the archive that `acquire.file` names), the acquisition with the world's defaults.
struct PackageSpec {
  std::optional<AcquireSpec> acquire;
  std::optional<std::string> id;
  std::optional<std::string> version;
  std::optional<PackageMetadata> metadata;
  DesiredState state = DesiredState::Registered;
  bool operator==(const PackageSpec&) const = default;
};

// The loaded world: the desired packages in file order.
struct ZorvaneConfig {
  std::vector<PackageSpec> packages;

  // Reads the world file at `path` and checks it. A relative `acquire.file` is taken from the
  // working directory of the process.
  static std::expected<ZorvaneConfig, ConfigError> load(const std::filesystem::path& path);
};

// Reads the text of a world document into its raw records, without any check of the values.
// The error's text form is the reader's one line: the description, the key path, the place.
std::expected<RawZorvaneConfig, support::toml::ReadError> read_world_document(
    std::string_view text);

}  // namespace zorvane_core::package::config
