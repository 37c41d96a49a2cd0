/*
 * Loads a world file written in TOML and turns it into the list of packages that it asks for.
 * ZorvaneConfig::load reads the text, checks that it is UTF-8, parses it into raw records through
 * the read_toml overloads, and hands these to check_world. The overloads judge the shape of single
 * records, while check_world judges how records refer to each other and reads the archives that
 * entries name by file. Work stops at the first error. Organizations, departments and agents are
 * checked, but only the package entries reach the result.
 */
#include "zorvane-core/package/config.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/toml_read.hpp"
#include "support/utf8.hpp"
#include "zorvane-core/package/identity.hpp"
#include "zvsdk-package/archive.hpp"
#include "zvsdk-package/model.hpp"

namespace zorvane_core::package::config {

namespace {

using Kind = ConfigError::Kind;

// check_agents compares sku_family with these texts exactly, including case.
constexpr std::array<std::string_view, 3> kSkuFamilies = {"default-strict", "dev-relaxed",
                                                          "ops-privileged"};

// What subject and value hold depends on the kind, as message() shows. default_organization is
// filled only for the mismatch between the two world defaults.
std::unexpected<ConfigError> fail(Kind kind, std::string subject = {}, std::string value = {},
                                  std::string default_organization = {}) {
  return std::unexpected(
      ConfigError{kind, std::move(subject), std::move(value), std::move(default_organization)});
}

// Plain range tests do not depend on the locale and accept a negative char, which std::isxdigit
// does not.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "sha256:" and 64 hexadecimal digits of either case. Digests are compared as exact text later,
// so an upper-case one passes here and fails that comparison.
bool is_digest_form(std::string_view digest) {
  constexpr std::string_view prefix = "sha256:";
  // The full length is 7 + 64 = 71 characters. Testing it first means that the loop below sees
  // exactly the 64 digits.
  if (digest.size() != prefix.size() + 64 || !digest.starts_with(prefix)) return false;
  for (char c : digest.substr(prefix.size())) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// A package entry being completed: the entry plus the kind learned from its archive.
struct ResolvedPackageSpec {
  PackageSpec spec;
  // Set only when an archive was read from a file. It stays empty for an OCI location or an entry
  // without acquire, and check_agents then skips its kind test.
  std::optional<std::string> kind;
};

// The identity of a package entry, for the duplicate check and the blueprint lookup.
using identity::IdentityView;
using PackageIndex =
    std::unordered_map<IdentityView, std::size_t, identity::IdentityHash, identity::IdentityEqual>;

// Values from [world] and [acquire] that fill gaps in package entries. They stay empty when the
// document has no schema or when the text is empty.
struct AcquisitionDefaults {
  std::optional<std::string> channel;
  std::optional<std::string> registry;
};

// Packages do not count here, so a document that lists nothing but packages may leave out schema.
bool is_rich(const RawZorvaneConfig& raw) {
  return raw.tenant || raw.world || raw.acquire || !raw.organization.empty() ||
         !raw.department.empty() || !raw.agent.empty();
}

// Fills defaults, checks the location and the digest, reads the named archive, and makes sure
// that the entry ends up with an id and a version.
std::expected<ResolvedPackageSpec, ConfigError> resolve_package(
    RawPackageSpec raw, const AcquisitionDefaults& defaults) {
  ResolvedPackageSpec out;
  out.spec.id = std::move(raw.id);
  out.spec.version = std::move(raw.version);
  out.spec.metadata = std::move(raw.metadata);
  out.spec.state = raw.state;
  // An entry without acquire gets nothing filled in, so it must state both id and version itself.
  if (raw.acquire) {
    AcquireSpec& acquire = *raw.acquire;
    // The entry's own value wins: with world.channel "stable", an entry that says "beta" keeps
    // "beta", and one that says nothing gets "stable".
    if (!acquire.channel && defaults.channel) acquire.channel = defaults.channel;
    if (!acquire.registry && defaults.registry) acquire.registry = defaults.registry;
    // Together with the next test this leaves exactly one location, so the code below can treat a
    // missing file as an OCI reference.
    if (acquire.oci && acquire.file) return fail(Kind::AcquireBothLocations);
    if (!acquire.oci && !acquire.file) return fail(Kind::AcquireNoLocation);
    if (acquire.oci && !acquire.digest) return fail(Kind::OciRequiresDigest);
    // Applies to both locations: a digest is optional for a file, but one that is given must have
    // the right form.
    if (acquire.digest && !is_digest_form(*acquire.digest)) {
      return fail(Kind::InvalidDigest, *acquire.digest);
    }
    if (acquire.file) {
      // Named by the world file: a FIFO or device there must fail, not hang the load.
      auto package = zvsdk_package::archive::read_package_contents(
          *acquire.file, zvsdk_package::archive::ReadRules{.regular_file_only = true});
      if (!package) return fail(Kind::PackageMetadata, *acquire.file, package.error().message());
      const zvsdk_package::model::PackageSection& section = package->manifest.package;
      out.kind = std::string(zvsdk_package::model::to_string(section.kind));
      // What the entry declares takes precedence, and the manifest only fills a gap. An entry with
      // just a file therefore takes its id and version from the archive.
      if (!out.spec.id) out.spec.id = section.id;
      if (!out.spec.version) out.spec.version = section.version;
    }
    out.spec.acquire = std::move(acquire);
  }
  // Must come after the archive was read, since that may have supplied the values. Later code
  // dereferences both without a test and relies on these two returns.
  if (!out.spec.id) return fail(Kind::MissingPackageId);
  if (!out.spec.version) return fail(Kind::MissingPackageVersion);
  return out;
}

// Needs the finished package index and department map, so check_world calls it last. It changes
// nothing and returns the first problem in the order of the agents.
std::expected<void, ConfigError> check_agents(
    const RawZorvaneConfig& raw, const std::vector<ResolvedPackageSpec>& packages,
    const PackageIndex& package_index,
    const std::unordered_map<std::string_view, std::string_view>& departments) {
  std::optional<std::string_view> default_department;
  if (raw.world && raw.world->default_department)
    default_department = *raw.world->default_department;

  std::unordered_set<std::string_view> agent_ids;
  agent_ids.reserve(raw.agent.size());
  for (const RawAgent& agent : raw.agent) {
    // The second member of the result is false when the id was already in the set, which makes the
    // insertion itself the duplicate test.
    if (!agent_ids.insert(agent.id).second) return fail(Kind::DuplicateAgent, agent.id);
    bool known_sku = false;
    for (std::string_view family : kSkuFamilies)
      known_sku = known_sku || agent.sku_family == family;
    if (!known_sku) return fail(Kind::AgentUnsupportedSkuFamily, agent.id, agent.sku_family);

    // The agent's own department hides the world default, even when the agent's value turns out to
    // be unknown and is refused below.
    std::optional<std::string_view> department =
        agent.department ? std::optional<std::string_view>(*agent.department) : default_department;
    if (!department) return fail(Kind::AgentMissingDepartment, agent.id);
    if (!departments.contains(*department)) {
      return fail(Kind::AgentUnknownDepartment, agent.id, std::string(*department));
    }

    if (!agent.blueprint) {
      // An agent without a blueprint has no package to check, but it must then declare
      // organization.agent_did. The continue skips the blueprint tests for it.
      if (!agent.organization || !agent.organization->agent_did) {
        return fail(Kind::AgentMissingAuthority, agent.id);
      }
      continue;
    }
    const std::string& blueprint = *agent.blueprint;
    const std::size_t at = blueprint.find('@');
    // Refuses a missing '@' and an empty side. In "@1.0" the position is 0; in "pkg@" it is 3, and
    // 3 + 1 equals the size.
    if (at == std::string::npos || at == 0 || at + 1 == blueprint.size()) {
      return fail(Kind::AgentInvalidBlueprint, agent.id, blueprint);
    }
    const std::string_view text(blueprint);
    // The key is two views into the blueprint text, so the lookup copies no strings. Both parts
    // must match one package entry.
    auto found = package_index.find(IdentityView{text.substr(0, at), text.substr(at + 1)});
    if (found == package_index.end()) {
      return fail(Kind::AgentUnknownBlueprint, agent.id, blueprint);
    }
    // The index holds positions, so packages must keep the order it had when the index was built.
    const ResolvedPackageSpec& package = packages[found->second];
    // The package must be wanted in the authorized state by this same document. What is currently
    // installed or activated is not consulted.
    if (package.spec.state != DesiredState::Authorized) {
      return fail(Kind::AgentBlueprintNotAuthorized, agent.id, blueprint);
    }
    // An unknown kind passes, because it is learned only from an archive that was read during this
    // load.
    if (package.kind && *package.kind != zvsdk_package::model::to_string(
                                             zvsdk_package::model::PackageKind::Agent)) {
      return fail(Kind::AgentBlueprintNotAgent, agent.id, blueprint);
    }
  }
  return {};
}

// Takes the raw document by value and keeps it alive until the end, because the sets and maps
// below hold views into its strings. The lists of organizations, departments and agents must
// therefore not be changed or moved from on the way.
std::expected<ZorvaneConfig, ConfigError> check_world(RawZorvaneConfig raw) {
  // Comes first, so a rich document without a schema gets this error before any archive is opened.
  if (is_rich(raw) && !raw.schema) return fail(Kind::RichRequiresSchema);
  AcquisitionDefaults defaults;
  if (raw.schema) {
    if (*raw.schema != kWorldSchemaUri) return fail(Kind::UnsupportedSchema, *raw.schema);
    if (!raw.world) return fail(Kind::SchemaRequiresWorld);
    if (!raw.acquire) return fail(Kind::SchemaRequiresAcquire);
    // The reader demands the channel key but lets its text be empty. Empty text counts as no
    // default, so entries without a channel stay without one.
    if (!raw.world->channel.empty()) defaults.channel = raw.world->channel;
    if (!raw.acquire->registry.empty()) defaults.registry = raw.acquire->registry;
  }

  std::vector<ResolvedPackageSpec> packages;
  packages.reserve(raw.package.size());
  // Each entry is moved from, so raw.package holds nothing usable after this loop. Later steps
  // work on packages instead.
  for (RawPackageSpec& entry : raw.package) {
    auto resolved = resolve_package(std::move(entry), defaults);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    packages.push_back(std::move(*resolved));
  }

  std::unordered_set<std::string_view> organizations;
  organizations.reserve(raw.organization.size());
  for (const RawOrganization& organization : raw.organization) {
    // Two organizations with the same id are refused even if their other fields agree.
    if (!organizations.insert(organization.id).second) {
      return fail(Kind::DuplicateOrganization, organization.id);
    }
  }

  // Department id to the organization that it belongs to.
  std::unordered_map<std::string_view, std::string_view> departments;
  departments.reserve(raw.department.size());
  // The organizations must all be collected before this loop, since each department is looked up
  // among them. The order of sections in the file does not matter.
  for (const RawDepartment& department : raw.department) {
    if (!departments.emplace(department.id, department.organization).second) {
      return fail(Kind::DuplicateDepartment, department.id);
    }
    if (!organizations.contains(department.organization)) {
      return fail(Kind::DepartmentUnknownOrganization, department.id, department.organization);
    }
  }

  if (raw.world) {
    const RawWorldSection& world = *raw.world;
    // The text must equal kDistribution exactly; there is no fallback for another one.
    if (world.distribution != kDistribution) {
      return fail(Kind::UnsupportedDistribution, world.distribution);
    }
    if (world.default_organization && !organizations.contains(*world.default_organization)) {
      return fail(Kind::UnknownDefaultOrganization, *world.default_organization);
    }
    // The department is looked up even when no default organization is given. The comparison of
    // the two happens only when both are set.
    if (world.default_department) {
      auto found = departments.find(*world.default_department);
      if (found == departments.end()) {
        return fail(Kind::UnknownDefaultDepartment, *world.default_department);
      }
      // If department "ops" belongs to "acme" and the default organization is "beta", the error
      // carries "ops", "acme" and "beta" in that order.
      if (world.default_organization && found->second != *world.default_organization) {
        return fail(Kind::DefaultDepartmentOrganizationMismatch, *world.default_department,
                    std::string(found->second), *world.default_organization);
      }
    }
  }

  // The keys are views into the strings inside packages. The index is built only once that vector
  // is complete, because growing it later could move the strings and leave the keys dangling.
  PackageIndex package_index;
  package_index.reserve(packages.size());
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const PackageSpec& spec = packages[i].spec;
    // Identity is the pair, so two versions of one id may stand side by side. The same pair twice
    // is refused even when the states differ.
    if (!package_index.emplace(IdentityView{*spec.id, *spec.version}, i).second) {
      return fail(Kind::DuplicatePackage, *spec.id, *spec.version);
    }
  }

  // Must run before the specs are moved out below, since it reads them through the index.
  if (auto agents = check_agents(raw, packages, package_index, departments); !agents) {
    return std::unexpected(std::move(agents.error()));
  }

  // Gathers the specs in document order. The kinds learned from archives served only the agent
  // checks and are left behind.
  ZorvaneConfig config;
  config.packages.reserve(packages.size());
  for (ResolvedPackageSpec& package : packages) config.packages.push_back(std::move(package.spec));
  return config;
}

}  // namespace

// Reading. The overloads live in this namespace so that the reading layer finds them by the
// records' types.

namespace st = support::toml;

// Declared together ahead of the definitions, so a record can contain another one whatever the
// order in which their readers are defined.
bool read_toml(st::Reader& r, const st::Node& node, DesiredState& out);
bool read_toml(st::Reader& r, const st::Node& node, AcquireSpec& out);
bool read_toml(st::Reader& r, const st::Node& node, PackageMetadata& out);
bool read_toml(st::Reader& r, const st::Node& node, RawPackageSpec& out);
bool read_toml(st::Reader& r, const st::Node& node, RawTenantSection& out);
bool read_toml(st::Reader& r, const st::Node& node, RawWorldSection& out);
bool read_toml(st::Reader& r, const st::Node& node, RawAcquireDefaults& out);
bool read_toml(st::Reader& r, const st::Node& node, RawOrganization& out);
bool read_toml(st::Reader& r, const st::Node& node, RawDepartment& out);
bool read_toml(st::Reader& r, const st::Node& node, RawAgentOrganization& out);
bool read_toml(st::Reader& r, const st::Node& node, RawAgentRuntime& out);
bool read_toml(st::Reader& r, const st::Node& node, RawAgent& out);
bool read_toml(st::Reader& r, const st::Node& node, RawZorvaneConfig& out);

namespace {

namespace rec = support::record;
using rec::Presence;

// Every record of the world file rejects undeclared keys and ignores elements after its last
// positional field; `lenient` records (a package's acquisition and metadata) skip such keys.
constexpr rec::Rules strict(std::string_view name) {
  return {name, rec::UndeclaredKeys::Reject, rec::ExtraElements::Ignore};
}
constexpr rec::Rules lenient(std::string_view name) {
  return {name, rec::UndeclaredKeys::Skip, rec::ExtraElements::Ignore};
}

// The accepted texts of `state`, in the order that an unknown-variant error lists them; the
// index modulo four is the state.
constexpr std::array<std::string_view, 8> kStateTexts = {"registered", "certified", "authorized",
                                                         "withdrawn",  "installed", "admitted",
                                                         "activated",  "absent"};

}  // namespace

// On failure the state is left untouched and false is returned.
bool read_toml(st::Reader& r, const st::Node& node, DesiredState& out) {
  std::size_t index = 0;
  if (!st::read_enum(r, node, kStateTexts, st::EnumForms::StringOnly, index)) return false;
  // Relies on the enum being numbered in the order of the first four texts. "admitted" is at index
  // 5, and 5 % 4 = 1 gives the same state as "certified".
  out = static_cast<DesiredState>(index % 4);
  return true;
}

// Every field is optional at this level, including the location. resolve_package demands one of
// the two and reports that with an error of its own.
bool read_toml(st::Reader& r, const st::Node& node, AcquireSpec& out) {
  static constexpr rec::Table fields{
      lenient("AcquireSpec"),
      rec::field<&AcquireSpec::oci>("oci", Presence::Optional),
      rec::field<&AcquireSpec::digest>("digest", Presence::Optional),
      rec::field<&AcquireSpec::file>("file", Presence::Optional),
      rec::field<&AcquireSpec::registry>("registry", Presence::Optional),
      rec::field<&AcquireSpec::channel>("channel", Presence::Optional),
  };
  return st::read_record(r, node, out, fields);
}

bool read_toml(st::Reader& r, const st::Node& node, PackageMetadata& out) {
  static constexpr rec::Table fields{
      lenient("PackageMetadata"),
      rec::field<&PackageMetadata::owner>("owner", Presence::Optional),
      rec::field<&PackageMetadata::channel>("channel", Presence::Optional),
      rec::field<&PackageMetadata::purpose>("purpose", Presence::Optional),
  };
  return st::read_record(r, node, out, fields);
}

// Only state is required. Whether a missing id or version is an error is decided in
// resolve_package, after the archive had its chance to supply them.
bool read_toml(st::Reader& r, const st::Node& node, RawPackageSpec& out) {
  static constexpr rec::Table fields{
      strict("RawPackageSpec"),
      rec::field<&RawPackageSpec::id>("id", Presence::Optional),
      rec::field<&RawPackageSpec::version>("version", Presence::Optional),
      rec::field<&RawPackageSpec::state>("state", Presence::Required),
      rec::field<&RawPackageSpec::acquire>("acquire", Presence::Optional),
      rec::field<&RawPackageSpec::metadata>("metadata", Presence::Optional),
  };
  return st::read_record(r, node, out, fields);
}

// The presence of this section, even with no fields set, makes the document rich and so requires a
// schema.
bool read_toml(st::Reader& r, const st::Node& node, RawTenantSection& out) {
  static constexpr rec::Table fields{
      strict("RawTenantSection"),
      rec::field<&RawTenantSection::organization_slug>("organization_slug", Presence::Optional),
      rec::field<&RawTenantSection::organization_display_name>("organization_display_name",
                                                               Presence::Optional),
      rec::field<&RawTenantSection::organization_email_domain>("organization_email_domain",
                                                               Presence::Optional),
      rec::field<&RawTenantSection::bootstrap_seat_id>("bootstrap_seat_id", Presence::Optional),
      rec::field<&RawTenantSection::organization_did>("organization_did", Presence::Optional),
      rec::field<&RawTenantSection::department_did>("department_did", Presence::Optional),
      rec::field<&RawTenantSection::bootstrap_agent_did>("bootstrap_agent_did", Presence::Optional),
  };
  return st::read_record(r, node, out, fields);
}

// default_organization and default_department are read as plain ids here. check_world tests that
// they exist and belong together.
bool read_toml(st::Reader& r, const st::Node& node, RawWorldSection& out) {
  static constexpr rec::Table fields{
      strict("RawWorldSection"),
      rec::field<&RawWorldSection::distribution>("distribution", Presence::Required),
      rec::field<&RawWorldSection::channel>("channel", Presence::Required),
      rec::field<&RawWorldSection::default_organization>("default_organization",
                                                         Presence::Optional),
      rec::field<&RawWorldSection::default_department>("default_department", Presence::Optional),
  };
  return st::read_record(r, node, out, fields);
}

// Only the registry can be set as a default here; the default channel comes from [world].
bool read_toml(st::Reader& r, const st::Node& node, RawAcquireDefaults& out) {
  static constexpr rec::Table fields{
      strict("RawAcquireDefaults"),
      rec::field<&RawAcquireDefaults::registry>("registry", Presence::Required),
  };
  return st::read_record(r, node, out, fields);
}

bool read_toml(st::Reader& r, const st::Node& node, RawOrganization& out) {
  static constexpr rec::Table fields{
      strict("RawOrganization"),
      rec::field<&RawOrganization::id>("id", Presence::Required),
      rec::field<&RawOrganization::display_name>("display_name", Presence::Required),
      rec::field<&RawOrganization::did>("did", Presence::Optional),
  };
  return st::read_record(r, node, out, fields);
}

// organization is the id of another record, and this reader cannot tell whether it exists.
// check_world does that once every organization is known.
bool read_toml(st::Reader& r, const st::Node& node, RawDepartment& out) {
  static constexpr rec::Table fields{
      strict("RawDepartment"),
      rec::field<&RawDepartment::id>("id", Presence::Required),
      rec::field<&RawDepartment::organization>("organization", Presence::Required),
      rec::field<&RawDepartment::display_name>("display_name", Presence::Required),
      rec::field<&RawDepartment::did>("did", Presence::Optional),
  };
  return st::read_record(r, node, out, fields);
}

// agent_did is optional here, yet check_agents demands it from an agent that has no blueprint.
bool read_toml(st::Reader& r, const st::Node& node, RawAgentOrganization& out) {
  static constexpr rec::Table fields{
      strict("RawAgentOrganization"),
      rec::field<&RawAgentOrganization::department_did>("department_did", Presence::Optional),
      rec::field<&RawAgentOrganization::squad_urn>("squad_urn", Presence::Optional),
      rec::field<&RawAgentOrganization::guild_did>("guild_did", Presence::Optional),
      rec::field<&RawAgentOrganization::agent_did>("agent_did", Presence::Optional),
  };
  return st::read_record(r, node, out, fields);
}

bool read_toml(st::Reader& r, const st::Node& node, RawAgentRuntime& out) {
  static constexpr rec::Table fields{
      strict("RawAgentRuntime"),
      rec::field<&RawAgentRuntime::capabilities>("capabilities", Presence::Optional),
  };
  return st::read_record(r, node, out, fields);
}

// blueprint and department may be absent for the reader, because their rules depend on other parts
// of the document. check_agents applies those rules.
bool read_toml(st::Reader& r, const st::Node& node, RawAgent& out) {
  static constexpr rec::Table fields{
      strict("RawAgent"),
      rec::field<&RawAgent::id>("id", Presence::Required),
      rec::field<&RawAgent::blueprint>("blueprint", Presence::Optional),
      rec::field<&RawAgent::sku_family>("sku_family", Presence::Required),
      rec::field<&RawAgent::department>("department", Presence::Optional),
      rec::field<&RawAgent::service_name>("service_name", Presence::Optional),
      rec::field<&RawAgent::organization>("organization", Presence::Optional),
      rec::field<&RawAgent::runtime>("runtime", Presence::Optional),
  };
  return st::read_record(r, node, out, fields);
}

// The single sections are optional so that check_world can tell an absent one from an empty one.
// The lists need no such distinction and are tested with empty().
bool read_toml(st::Reader& r, const st::Node& node, RawZorvaneConfig& out) {
  static constexpr rec::Table fields{
      strict("RawZorvaneConfig"),
      rec::field<&RawZorvaneConfig::schema>("schema", Presence::Optional),
      rec::field<&RawZorvaneConfig::tenant>("tenant", Presence::Optional),
      rec::field<&RawZorvaneConfig::world>("world", Presence::Optional),
      rec::field<&RawZorvaneConfig::acquire>("acquire", Presence::Optional),
      rec::field<&RawZorvaneConfig::organization>("organization", Presence::Default),
      rec::field<&RawZorvaneConfig::department>("department", Presence::Default),
      rec::field<&RawZorvaneConfig::package>("package", Presence::Default),
      rec::field<&RawZorvaneConfig::agent>("agent", Presence::Default),
  };
  return st::read_record(r, node, out, fields);
}

// Covers only syntax and the shape of records. The result has not passed check_world, so
// references may point nowhere and ids may repeat.
std::expected<RawZorvaneConfig, support::toml::ReadError> read_world_document(
    std::string_view text) {
  return st::read_document<RawZorvaneConfig>(text);
}

// Gives one text per state, so a state that was read as "installed" is written as "registered".
std::string_view to_string(DesiredState state) {
  switch (state) {
    case DesiredState::Registered:
      return "registered";
    case DesiredState::Certified:
      return "certified";
    case DesiredState::Authorized:
      return "authorized";
    case DesiredState::Withdrawn:
      return "withdrawn";
  }
  return "registered";
}

// Matches whole texts with exact case. The pairs repeat those of kStateTexts, so a new text has to
// be added in both places to be accepted by both.
std::optional<DesiredState> parse_desired_state(std::string_view text) {
  if (text == "registered" || text == "installed") return DesiredState::Registered;
  if (text == "certified" || text == "admitted") return DesiredState::Certified;
  if (text == "authorized" || text == "activated") return DesiredState::Authorized;
  if (text == "withdrawn" || text == "absent") return DesiredState::Withdrawn;
  return std::nullopt;
}

// subject is usually the item at fault and value the text that was refused or not found. For an
// agent with an unknown department they are the agent's id and the department's id.
std::string ConfigError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("world file io error: {}", subject);
    case Kind::TomlParse:
      return fmt::format("world file toml parse error: {}", subject);
    case Kind::PackageMetadata:
      return fmt::format("failed to read package metadata from {}: {}", subject, value);
    case Kind::MissingPackageId:
      return "world file package entry is missing id";
    case Kind::MissingPackageVersion:
      return "world file package entry is missing version";
    case Kind::AcquireBothLocations:
      return "acquire must specify exactly one location: either oci or file";
    case Kind::AcquireNoLocation:
      return "acquire is missing location: set either oci or file";
    case Kind::OciRequiresDigest:
      return "acquire.oci requires acquire.digest";
    case Kind::InvalidDigest:
      return fmt::format("invalid digest format: {} (expected sha256:<64 hex chars>)", subject);
    case Kind::UnsupportedSchema:
      return fmt::format("unsupported world schema: {}", subject);
    case Kind::RichRequiresSchema:
      return "rich world documents must set schema";
    case Kind::SchemaRequiresWorld:
      return "world schema requires [world]";
    case Kind::SchemaRequiresAcquire:
      return "world schema requires [acquire]";
    case Kind::UnsupportedDistribution:
      return fmt::format("unsupported world.distribution: {}", subject);
    case Kind::DuplicateOrganization:
      return fmt::format("duplicate organization id: {}", subject);
    case Kind::DuplicateDepartment:
      return fmt::format("duplicate department id: {}", subject);
    case Kind::DuplicateAgent:
      return fmt::format("duplicate agent id: {}", subject);
    case Kind::DuplicatePackage:
      return fmt::format("duplicate package id/version pair: {}@{}", subject, value);
    case Kind::UnknownDefaultOrganization:
      return fmt::format("world.default_organization references unknown organization: {}", subject);
    case Kind::UnknownDefaultDepartment:
      return fmt::format("world.default_department references unknown department: {}", subject);
    case Kind::DefaultDepartmentOrganizationMismatch:
      // The only message with three values: the department, the organization that it belongs to,
      // and the one that the world names.
      return fmt::format(
          "world.default_department {} belongs to organization {}, not "
          "world.default_organization {}",
          subject, value, default_organization);
    case Kind::DepartmentUnknownOrganization:
      return fmt::format("department {} references unknown organization: {}", subject, value);
    case Kind::AgentMissingDepartment:
      return fmt::format("agent {} is missing department and world.default_department is not set",
                         subject);
    case Kind::AgentUnknownDepartment:
      return fmt::format("agent {} references unknown department: {}", subject, value);
    case Kind::AgentUnsupportedSkuFamily:
      return fmt::format("agent {} uses unsupported sku_family: {}", subject, value);
    case Kind::AgentMissingAuthority:
      return fmt::format(
          "agent {} omits blueprint and must declare organization.agent_did for authority-only "
          "projection",
          subject);
    case Kind::AgentInvalidBlueprint:
      return fmt::format("agent {} blueprint must use <package-id>@<version>: {}", subject, value);
    case Kind::AgentUnknownBlueprint:
      return fmt::format("agent {} references unknown blueprint package: {}", subject, value);
    case Kind::AgentBlueprintNotAuthorized:
      return fmt::format("agent {} references blueprint package that is not authorized: {}",
                         subject, value);
    case Kind::AgentBlueprintNotAgent:
      return fmt::format("agent {} references package that is not an agent blueprint: {}", subject,
                         value);
  }
  return {};
}

// Expected failures come back as a ConfigError. Relative file locations in entries are passed on
// as written, not joined to the directory of this path.
std::expected<ZorvaneConfig, ConfigError> ZorvaneConfig::load(const std::filesystem::path& path) {
  // Memory running out on a huge document is an error of this load, not the end of the program.
  try {
    auto text = support::files::read_file(path);
    if (!text) return fail(Kind::Io, text.error().message());
    // Tested before parsing, so bad bytes are reported as an io error and not as a syntax error.
    if (!support::utf8::valid(*text)) {
      return fail(Kind::Io, "stream did not contain valid UTF-8");
    }
    auto raw = read_world_document(*text);
    if (!raw) return fail(Kind::TomlParse, raw.error().message());
    return check_world(std::move(*raw));
  } catch (const std::bad_alloc&) {
    // Reuses the system's text for ENOMEM, so running out of memory reads like any other io error.
    return fail(Kind::Io, support::files::IoError::from_errno(ENOMEM).text);
  } catch (const std::length_error&) {
    // Standard containers throw length_error when asked for more than their maximum size, which is
    // treated here as the same shortage.
    return fail(Kind::Io, support::files::IoError::from_errno(ENOMEM).text);
  }
}

}  // namespace zorvane_core::package::config
