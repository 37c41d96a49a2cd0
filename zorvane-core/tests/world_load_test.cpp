/*
 * Loads small world files and checks either the packages they yield or the error they stop with.
 * The builder functions paste TOML fragments into a document, the fixture writes it as world.toml
 * into a scratch directory, and ZorvaneConfig::load reads it back. A table pairs documents with
 * messages and fixes the order of the checks; the separate tests cover file and TOML errors,
 * defaults, identity taken from archives, and state mapping. Archives that a document names must
 * be written before the load, because loading opens them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "world_fixture.hpp"
#include "zorvane-core/package/config.hpp"

namespace {

using zorvane_core::package::config::AcquireSpec;
using zorvane_core::package::config::ConfigError;
using zorvane_core::package::config::DesiredState;
using zorvane_core::package::config::PackageMetadata;
using zorvane_core::package::config::PackageSpec;
using zorvane_core::package::config::ZorvaneConfig;
using zvsdk_package::model::PackageKind;
using namespace world_test;

// Equals the digest that oci_package writes, since both come from digest_of('a'). Tests that
// compare a loaded digest with this constant depend on the two staying the same.
const std::string kDigest = digest_of('a');

// Adds loading to the scratch directory. Both helpers write to the same world.toml, so each call
// replaces the document of the call before.
class WorldLoad : public ScratchDir {
 protected:
  std::string load_error(const std::string& text) {
    auto loaded = ZorvaneConfig::load(write_world(text));
    // A marker instead of an empty string lets documents that must load sit in the same table as
    // those that must fail, and makes an unexpected success easy to read in the test output.
    if (loaded) return "<loaded>";
    return loaded.error().message();
  }

  std::vector<PackageSpec> load_packages(const std::string& text) {
    auto loaded = ZorvaneConfig::load(write_world(text));
    // Not an ASSERT, because a fatal assertion cannot be used in a function that returns a value.
    // The streamed error() is evaluated only when the expectation fails, so it is not read from a
    // loaded config.
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    // Callers assert the number of packages first, so this empty list stops them before they index
    // into it.
    if (!loaded) return {};
    return loaded->packages;
  }
};

// A package entry acquired by OCI reference, with a valid digest.
std::string oci_package(std::string_view id, std::string_view version, std::string_view state) {
  return fmt::format(
      "[[package]]\nid = \"{}\"\nversion = \"{}\"\nstate = \"{}\"\n"
      "acquire = {{ oci = \"oci://r/{}\", digest = \"{}\" }}\n",
      id, version, state, id, digest_of('a'));
}

// The entry a.b.c@1 in state registered with the given `acquire` value.
std::string acquired_entry(std::string_view acquire) {
  // The value is pasted without quotes, so a caller can pass an inline table, an array or a bare
  // date-time. Id and version are always set here, which leaves the acquire value as the part
  // under test.
  return fmt::format(
      "[[package]]\nid = \"a.b.c\"\nversion = \"1\"\nstate = \"registered\"\nacquire = {}\n",
      acquire);
}

std::string oci_entry_with_digest(std::string_view digest) {
  // The location itself is acceptable, so the outcome depends on the digest alone.
  return acquired_entry(fmt::format("{{ oci = \"r/x\", digest = \"{}\" }}", digest));
}

std::string invalid_digest(std::string_view digest) {
  // The message repeats the digest exactly as written, including its case, so the tables need not
  // spell out 64 digits twice.
  return fmt::format("invalid digest format: {} (expected sha256:<64 hex chars>)", digest);
}

std::string organization(std::string_view id) {
  // Ends with a newline, as the other builders do, so that fragments can be joined with + and the
  // next table header starts on its own line.
  return fmt::format("[[organization]]\nid = \"{}\"\ndisplay_name = \"Org\"\n", id);
}

std::string department(std::string_view id, std::string_view org) {
  // The organization is named by id and need not exist, which lets a case point at an unknown one.
  return fmt::format("[[department]]\nid = \"{}\"\norganization = \"{}\"\ndisplay_name = \"D\"\n",
                     id, org);
}

std::string agent(std::string_view id, std::string_view body) {
  // The body must be complete lines of keys, as it continues the [[agent]] table. It cannot set
  // sku_family again, because TOML forbids repeated keys; cases with another family therefore
  // write the whole entry themselves.
  return fmt::format("[[agent]]\nid = \"{}\"\nsku_family = \"default-strict\"\n{}", id, body);
}

// One document and the result of load_error for it. The message is "<loaded>" where the document
// must be accepted, and the name serves only to identify a failing case.
struct ErrorCase {
  const char* name;
  std::string document;
  std::string message;
};

// One document per failed check, and documents with two faults that show which check runs
// first. "{dir}" stands for the scratch directory.
std::vector<ErrorCase> error_cases() {
  // The head ends inside [acquire], so whatever is appended must begin with a table header; a bare
  // key would land in [acquire]. Cases that need other [world] or [acquire] values build their own
  // head.
  const std::string head = rich_head();
  // The smallest valid organization model, with department ops in acme. Agent cases build on it so
  // that only the agent or its package is at fault.
  const std::string org_dept = organization("acme") + department("ops", "acme");
  return {
      {"missing_id", "[[package]]\nstate = \"registered\"\n",
       "world file package entry is missing id"},
      {"missing_version", "[[package]]\nid = \"a.b.c\"\nstate = \"registered\"\n",
       "world file package entry is missing version"},
      {"both_locations_before_missing_digest",
       acquired_entry("{ oci = \"r/x\", file = \"x.zvpkg\" }"),
       "acquire must specify exactly one location: either oci or file"},
      {"positional_acquisition_sets_both",
       acquired_entry("[\"r/x\", \"" + kDigest + "\", \"x.zvpkg\", \"reg\", \"ch\"]"),
       "acquire must specify exactly one location: either oci or file"},
      {"no_location", acquired_entry("{}"), "acquire is missing location: set either oci or file"},
      {"date_time_acquisition_has_no_location", acquired_entry("1979-05-27T07:32:00Z"),
       "acquire is missing location: set either oci or file"},
      {"oci_without_digest", acquired_entry("{ oci = \"r/x\" }"),
       "acquire.oci requires acquire.digest"},
      {"digest_prefix_upper_case", oci_entry_with_digest("SHA256:" + std::string(64, 'a')),
       invalid_digest("SHA256:" + std::string(64, 'a'))},
      {"digest_prefix_alone", oci_entry_with_digest("sha256:"), invalid_digest("sha256:")},
      {"digest_63_digits", oci_entry_with_digest("sha256:" + std::string(63, 'a')),
       invalid_digest("sha256:" + std::string(63, 'a'))},
      {"digest_65_digits", oci_entry_with_digest("sha256:" + std::string(65, 'a')),
       invalid_digest("sha256:" + std::string(65, 'a'))},
      {"digest_non_hex_digit", oci_entry_with_digest("sha256:" + std::string(63, 'a') + "g"),
       invalid_digest("sha256:" + std::string(63, 'a') + "g")},
      {"digest_checked_before_archive_is_opened",
       "[[package]]\nstate = \"registered\"\n"
       "acquire = { file = \"{dir}/missing.zvpkg\", digest = \"sha256:12\" }\n",
       "invalid digest format: sha256:12 (expected sha256:<64 hex chars>)"},
      {"missing_archive",
       "[[package]]\nstate = \"registered\"\nacquire = { file = \"{dir}/missing.zvpkg\" }\n",
       "failed to read package metadata from {dir}/missing.zvpkg: io error: No such file or "
       "directory"},
      {"archive_without_manifest",
       "[[package]]\nstate = \"registered\"\nacquire = { file = \"{dir}/empty.zvpkg\" }\n",
       "failed to read package metadata from {dir}/empty.zvpkg: missing package.json in archive"},
      {"archive_manifest_is_read_not_validated",
       "[[package]]\nstate = \"registered\"\nacquire = { file = \"{dir}/short.zvpkg\" }\n",
       "<loaded>"},
      {"empty_lists_do_not_make_a_document_rich",
       "organization = []\ndepartment = []\nagent = []\n" + oci_package("a.b.c", "1", "registered"),
       "<loaded>"},
      {"wrong_schema_in_plain_document",
       "schema = \"https://schema.ai-zorvane-os.org/ai-zorvane-os/world/v2\"\n",
       "unsupported world schema: https://schema.ai-zorvane-os.org/ai-zorvane-os/world/v2"},
      {"schema_with_trailing_slash",
       "schema = \"https://schema.ai-zorvane-os.org/ai-zorvane-os/world/v1/\"\n"
       "[world]\ndistribution = \"ai-zorvane-os\"\nchannel = \"c\"\n"
       "[acquire]\nregistry = \"r\"\n",
       "unsupported world schema: https://schema.ai-zorvane-os.org/ai-zorvane-os/world/v1/"},
      {"lone_tenant_section", "[tenant]\n", "rich world documents must set schema"},
      {"organization_without_schema", organization("acme"), "rich world documents must set schema"},
      {"schema_without_world", std::string(kSchemaLine) + oci_package("a.b.c", "1", "registered"),
       "world schema requires [world]"},
      {"schema_without_acquire",
       std::string(kSchemaLine) + "[world]\ndistribution = \"ai-zorvane-os\"\nchannel = \"c\"\n",
       "world schema requires [acquire]"},
      {"wrong_distribution",
       std::string(kSchemaLine) +
           "[world]\ndistribution = \"other-os\"\nchannel = \"c\"\n[acquire]\nregistry = \"r\"\n",
       "unsupported world.distribution: other-os"},
      {"duplicate_organization", head + organization("acme") + organization("acme"),
       "duplicate organization id: acme"},
      {"duplicate_empty_organization_id", head + organization("") + organization(""),
       "duplicate organization id: "},
      {"duplicate_department", head + org_dept + department("ops", "acme"),
       "duplicate department id: ops"},
      {"department_unknown_organization", head + organization("acme") + department("ops", "Acme"),
       "department ops references unknown organization: Acme"},
      {"unknown_default_organization", rich_head("default_organization = \"nobody\"\n") + org_dept,
       "world.default_organization references unknown organization: nobody"},
      {"unknown_default_department", rich_head("default_department = \"nowhere\"\n") + org_dept,
       "world.default_department references unknown department: nowhere"},
      {"default_department_of_other_organization",
       rich_head("default_organization = \"beta\"\ndefault_department = \"ops\"\n") + org_dept +
           organization("beta"),
       "world.default_department ops belongs to organization acme, not "
       "world.default_organization beta"},
      {"default_department_without_default_organization",
       rich_head("default_department = \"ops\"\n") + org_dept + organization("beta"), "<loaded>"},
      {"duplicate_package",
       oci_package("a.b.c", "1.0", "registered") + oci_package("a.b.c", "1.0", "withdrawn"),
       "duplicate package id/version pair: a.b.c@1.0"},
      {"duplicate_agent",
       head + org_dept + agent("bot", "department = \"ops\"\norganization.agent_did = \"d\"\n") +
           agent("bot", "department = \"ops\"\norganization.agent_did = \"d\"\n"),
       "duplicate agent id: bot"},
      {"unsupported_sku_family",
       head + org_dept +
           "[[agent]]\nid = \"bot\"\nsku_family = \"Default-Strict\"\ndepartment = \"ops\"\n",
       "agent bot uses unsupported sku_family: Default-Strict"},
      {"sku_family_with_leading_blank",
       head + org_dept +
           "[[agent]]\nid = \"bot\"\nsku_family = \" default-strict\"\ndepartment = \"ops\"\n",
       "agent bot uses unsupported sku_family:  default-strict"},
      {"agent_missing_department",
       head + org_dept + agent("bot", "organization.agent_did = \"d\"\n"),
       "agent bot is missing department and world.default_department is not set"},
      {"agent_unknown_department",
       head + org_dept + agent("bot", "department = \"sales\"\norganization.agent_did = \"d\"\n"),
       "agent bot references unknown department: sales"},
      {"agent_empty_department_does_not_fall_back",
       rich_head("default_department = \"ops\"\n") + org_dept +
           agent("bot", "department = \"\"\norganization.agent_did = \"d\"\n"),
       "agent bot references unknown department: "},
      {"agent_takes_world_default_department",
       rich_head("default_organization = \"acme\"\ndefault_department = \"ops\"\n") + org_dept +
           agent("bot", "organization.agent_did = \"d\"\n"),
       "<loaded>"},
      {"authority_only_without_organization",
       head + org_dept + agent("bot", "department = \"ops\"\n"),
       "agent bot omits blueprint and must declare organization.agent_did for authority-only "
       "projection"},
      {"authority_only_with_empty_organization",
       head + org_dept + agent("bot", "department = \"ops\"\norganization = {}\n"),
       "agent bot omits blueprint and must declare organization.agent_did for authority-only "
       "projection"},
      {"blueprint_without_at",
       head + org_dept + agent("bot", "department = \"ops\"\nblueprint = \"a.b.c\"\n"),
       "agent bot blueprint must use <package-id>@<version>: a.b.c"},
      {"blueprint_starting_with_at",
       head + org_dept + agent("bot", "department = \"ops\"\nblueprint = \"@1.0\"\n"),
       "agent bot blueprint must use <package-id>@<version>: @1.0"},
      {"blueprint_ending_with_at",
       head + org_dept + agent("bot", "department = \"ops\"\nblueprint = \"a.b.c@\"\n"),
       "agent bot blueprint must use <package-id>@<version>: a.b.c@"},
      {"unknown_blueprint",
       head + org_dept + oci_package("a.b.c", "1.0", "authorized") +
           agent("bot", "department = \"ops\"\nblueprint = \"a.b.c@2.0\"\n"),
       "agent bot references unknown blueprint package: a.b.c@2.0"},
      {"blueprint_split_at_first_at",
       head + org_dept + oci_package("a.b", "c@1.0", "authorized") +
           agent("bot", "department = \"ops\"\nblueprint = \"a.b@c@1.0\"\n"),
       "<loaded>"},
      {"blueprint_not_authorized",
       head + org_dept + oci_package("a.b.c", "1.0", "certified") +
           agent("bot", "department = \"ops\"\nblueprint = \"a.b.c@1.0\"\n"),
       "agent bot references blueprint package that is not authorized: a.b.c@1.0"},
      {"blueprint_activated_counts_as_authorized",
       head + org_dept + oci_package("a.b.c", "1.0", "activated") +
           agent("bot", "department = \"ops\"\nblueprint = \"a.b.c@1.0\"\n"),
       "<loaded>"},
      {"blueprint_without_acquisition_passes_kind_check",
       head + org_dept +
           "[[package]]\nid = \"a.b.c\"\nversion = \"1.0\"\nstate = \"authorized\"\n" +
           agent("bot", "department = \"ops\"\nblueprint = \"a.b.c@1.0\"\n"),
       "<loaded>"},
      {"blueprint_is_semantic_module",
       head + org_dept +
           "[[package]]\nstate = \"authorized\"\nacquire.file = \"{dir}/module.zvpkg\"\n" +
           agent("bot", "department = \"ops\"\nblueprint = \"ob.ai.module.m@0.1.0\"\n"),
       "agent bot references package that is not an agent blueprint: ob.ai.module.m@0.1.0"},
      {"blueprint_is_agent_archive",
       head + org_dept +
           "[[package]]\nstate = \"authorized\"\nacquire.file = \"{dir}/agent.zvpkg\"\n" +
           agent("bot", "department = \"ops\"\nblueprint = \"ob.ai.agent.a@0.2.0\"\n"),
       "<loaded>"},

      // Which check runs first.
      {"bad_digest_in_last_package_before_duplicate_organization",
       head + organization("acme") + organization("acme") +
           oci_package("a.b.c", "1", "registered") +
           "[[package]]\nid = \"a.b.d\"\nversion = \"1\"\nstate = \"registered\"\n"
           "acquire = { oci = \"r/x\", digest = \"sha256:zz\" }\n",
       "invalid digest format: sha256:zz (expected sha256:<64 hex chars>)"},
      {"entries_completed_in_order", "[[package]]\nstate = \"registered\"\n" + acquired_entry("{}"),
       "world file package entry is missing id"},
      {"duplicate_organization_before_distribution",
       std::string(kSchemaLine) +
           "[world]\ndistribution = \"other-os\"\nchannel = \"c\"\n[acquire]\nregistry = \"r\"\n" +
           organization("acme") + organization("acme"),
       "duplicate organization id: acme"},
      {"unknown_schema_before_missing_world",
       "schema = \"https://example.org/world\"\n" + oci_package("a.b.c", "1", "registered"),
       "unsupported world schema: https://example.org/world"},
      {"rich_requires_schema_before_packages", "[tenant]\n[[package]]\nstate = \"registered\"\n",
       "rich world documents must set schema"},
      {"schema_checks_before_packages",
       std::string(kSchemaLine) + "[[package]]\nstate = \"registered\"\n",
       "world schema requires [world]"},
      {"departments_each_finished_before_the_next",
       head + organization("acme") + department("ops", "nobody") + department("ops", "acme"),
       "department ops references unknown organization: nobody"},
      {"department_before_distribution",
       std::string(kSchemaLine) +
           "[world]\ndistribution = \"other-os\"\nchannel = \"c\"\n[acquire]\nregistry = \"r\"\n" +
           department("ops", "nobody"),
       "department ops references unknown organization: nobody"},
      {"distribution_before_duplicate_package",
       std::string(kSchemaLine) +
           "[world]\ndistribution = \"other-os\"\nchannel = \"c\"\n[acquire]\nregistry = \"r\"\n" +
           oci_package("a.b.c", "1", "registered") + oci_package("a.b.c", "1", "registered"),
       "unsupported world.distribution: other-os"},
      {"default_organization_before_default_department",
       rich_head("default_organization = \"x\"\ndefault_department = \"y\"\n") + org_dept,
       "world.default_organization references unknown organization: x"},
      {"duplicate_package_before_agents",
       head + org_dept + oci_package("a.b.c", "1", "registered") +
           oci_package("a.b.c", "1", "registered") + agent("bot", ""),
       "duplicate package id/version pair: a.b.c@1"},
      {"agents_each_finished_before_the_next",
       head + org_dept + agent("bot", "department = \"ops\"\nblueprint = \"bad\"\n") +
           agent("bot", "department = \"ops\"\n"),
       "agent bot blueprint must use <package-id>@<version>: bad"},
      {"duplicate_agent_before_sku_family",
       head + org_dept + agent("bot", "department = \"ops\"\norganization.agent_did = \"d\"\n") +
           "[[agent]]\nid = \"bot\"\nsku_family = \"x\"\n",
       "duplicate agent id: bot"},
      {"sku_family_before_department",
       head + org_dept + "[[agent]]\nid = \"bot\"\nsku_family = \"x\"\n",
       "agent bot uses unsupported sku_family: x"},
      {"department_before_authority", head + org_dept + agent("bot", ""),
       "agent bot is missing department and world.default_department is not set"},
  };
}

TEST_F(WorldLoad, EachFailedCheckHasItsMessageAndChecksRunInOrder) {
  // The two archives differ in kind, which decides whether an agent may use them as a blueprint:
  // the semantic module is refused, the agent accepted.
  write_archive("module.zvpkg", "ob.ai.module.m", "0.1.0", PackageKind::SemanticModule);
  write_archive("agent.zvpkg", "ob.ai.agent.a", "0.2.0", PackageKind::Agent);
  // An id of two segments would fail package validation, which loading does not run.
  write_archive("short.zvpkg", "ob.short", "1", PackageKind::Agent);
  // A well-formed tar archive holding no entries at all: two zero blocks.
  ASSERT_TRUE(support::files::write_file_atomic(dir() / "empty.zvpkg", std::string(1024, '\0'))
                  .has_value());

  // A mismatch is reported with the case name and does not stop the loop, so one run shows all
  // failing cases.
  for (const ErrorCase& c : error_cases()) {
    // The table is built without access to the fixture and cannot know the scratch path.
    // write_world replaces the marker in the document, so the expected message needs the same
    // replacement before the two can agree.
    std::string expected = c.message;
    for (std::size_t at = expected.find("{dir}"); at != std::string::npos;
         at = expected.find("{dir}", at)) {
      // The 5 is the length of "{dir}". The next search starts at the inserted path, which ends
      // the loop as long as the path does not itself contain the marker.
      expected.replace(at, 5, dir().string());
    }
    EXPECT_EQ(load_error(c.document), expected) << c.name;
  }
}

TEST_F(WorldLoad, UnreadableFileIsAnIoError) {
  // This name is not written by the fixture, so the load fails at opening the file.
  auto missing = ZorvaneConfig::load(dir() / "absent.toml");
  ASSERT_FALSE(missing.has_value());
  // Callers can tell the stages of loading apart by kind, so it is checked along with the text.
  EXPECT_EQ(missing.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(missing.error().message(), "world file io error: No such file or directory");

  // Not UTF-8: an io error before any TOML is parsed.
  auto invalid = ZorvaneConfig::load(write_world("schema = \"\xff\"\n[world\n"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, ConfigError::Kind::Io);
  // The second line of that document is a table header without its closing bracket. Getting this
  // message rather than a parse error shows that decoding comes first.
  EXPECT_EQ(invalid.error().message(), "world file io error: stream did not contain valid UTF-8");
}

// Something endless given as the world file is refused as too large, not read until memory
// runs out.
TEST_F(WorldLoad, EndlessStreamIsAnIoError) {
  // The device delivers zero bytes without end and has no useful size to ask for beforehand, so
  // the limit has to hold while reading. Zero bytes are valid UTF-8, which means the refusal
  // cannot come from the encoding check.
  auto zero = ZorvaneConfig::load("/dev/zero");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "world file io error: File too large");
}

// An archive named by the world file that is not a regular file is refused at once; a FIFO
// without a writer would otherwise block the load for good.
TEST_F(WorldLoad, ArchiveThatIsNotARegularFileIsRefused) {
  // Opening a FIFO for reading normally waits for a writer, and this test has none. The file type
  // must therefore be settled without such a wait.
  ASSERT_EQ(::mkfifo((dir() / "fifo.zvpkg").c_str(), 0600), 0);
  std::filesystem::create_directories(dir() / "dir.zvpkg");
  ::alarm(60);  // a load that blocks ends the test instead of hanging the suite
  // The two kinds of file give different reasons: the FIFO is refused as not regular, while the
  // directory keeps the system's own text.
  for (const auto& [name, reason] :
       {std::pair{"fifo.zvpkg", "not a regular file"}, std::pair{"dir.zvpkg", "Is a directory"}}) {
    // The real path goes into both the document and the expected message, so no marker is needed
    // here.
    const std::string path = (dir() / name).string();
    // The entry already has an id and a version, yet the error still appears: a named archive is
    // read even when there is nothing to fill in from it.
    EXPECT_EQ(load_error(acquired_entry("{ file = \"" + path + "\" }")),
              "failed to read package metadata from " + path + ": io error: " + reason);
  }
  ::alarm(0);
}

TEST_F(WorldLoad, ReadingErrorsAreTomlParseErrors) {
  // A key without a value is a fault of syntax, found before any field has a type.
  auto syntax = ZorvaneConfig::load(write_world("[world]\ndistribution = \n"));
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind, ConfigError::Kind::TomlParse);
  // Only the prefix is compared, as the rest is the parser's own wording.
  EXPECT_TRUE(syntax.error().message().starts_with("world file toml parse error: "))
      << syntax.error().message();

  // The reader's text names the problem, the key path and the place.
  auto kind = ZorvaneConfig::load(write_world("[world]\ndistribution = \"d\"\nchannel = 1\n"));
  ASSERT_FALSE(kind.has_value());
  // The place is that of the value: in the third line, "channel = " takes up ten characters, so
  // the 1 is at column 11.
  EXPECT_EQ(kind.error().message(),
            "world file toml parse error: invalid type: integer `1`, expected a string for key "
            "`world.channel` at line 3, column 11");

  // A reading failure wins over every check of the values, here a missing schema.
  auto state = ZorvaneConfig::load(write_world("[tenant]\n[[package]]\nstate = \"Registered\"\n"));
  // Without the capital letter this document would fail with "rich world documents must set
  // schema", because [tenant] makes it rich. The kind checked next shows that values are read
  // before that rule is applied.
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind, ConfigError::Kind::TomlParse);
  // Searched for inside the message, because the reader adds text around it. The list holds eight
  // accepted spellings, which load as fewer states; the test of every state below shows the
  // mapping.
  EXPECT_NE(state.error().message().find(
                "unknown variant `Registered`, expected one of `registered`, `certified`, "
                "`authorized`, `withdrawn`, `installed`, `admitted`, `activated`, `absent`"),
            std::string::npos)
      << state.error().message();
}

// A document without schema, [world] and [acquire] has nowhere to take a channel or registry from,
// so the entry must come out as it was written.
TEST_F(WorldLoad, PlainDocumentGetsNoAcquisitionDefaults) {
  const auto packages = load_packages(oci_package("a.b.c", "1.0", "installed"));
  ASSERT_EQ(packages.size(), 1u);
  // The fields are oci and digest, followed by the three this entry leaves unset: file, registry
  // and channel.
  const AcquireSpec expected{"oci://r/a.b.c", kDigest, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(packages[0].acquire, expected);
  // The spelling "installed" is another name for the registered state.
  EXPECT_EQ(packages[0].state, DesiredState::Registered);
}

TEST_F(WorldLoad, RichDocumentFillsDefaultsWhereAbsentOnly) {
  // Three versions of one id, one for each situation: an acquisition without channel and registry,
  // one that sets both, and an entry with no acquisition. The differing versions keep the
  // duplicate check from refusing them.
  const std::string doc = rich_head() + oci_package("a.b.c", "1", "registered") +
                          "[[package]]\nid = \"a.b.c\"\nversion = \"2\"\nstate = \"registered\"\n"
                          "acquire = { oci = \"r/x\", digest = \"" +
                          kDigest +
                          "\", channel = \"\", registry = \"own\" }\n"
                          "[[package]]\nid = \"a.b.c\"\nversion = \"3\"\nstate = \"registered\"\n";
  const auto packages = load_packages(doc);
  ASSERT_EQ(packages.size(), 3u);
  // The defaults come from the head: channel from [world] and registry from [acquire].
  EXPECT_EQ(packages[0].acquire->channel, "stable");
  EXPECT_EQ(packages[0].acquire->registry, "registry.example");
  // An empty string counts as set and stays. Testing for emptiness instead of absence would turn
  // it into "stable".
  EXPECT_EQ(packages[1].acquire->channel, "");
  EXPECT_EQ(packages[1].acquire->registry, "own");
  // Defaults complete an existing acquisition but do not create one.
  EXPECT_FALSE(packages[2].acquire.has_value());
}

TEST_F(WorldLoad, EmptyWorldChannelAndRegistryGiveNoDefault) {
  // Written out because rich_head fixes both values. The keys have to be present, as the schema
  // requires their sections, so an empty string is the way to give no default.
  const std::string doc = std::string(kSchemaLine) +
                          "[world]\ndistribution = \"ai-zorvane-os\"\nchannel = \"\"\n"
                          "[acquire]\nregistry = \"\"\n" +
                          oci_package("a.b.c", "1", "registered");
  const auto packages = load_packages(doc);
  ASSERT_EQ(packages.size(), 1u);
  // The field must stay unset instead of becoming an empty string, because an empty channel on an
  // entry has a meaning of its own, as the previous test shows.
  EXPECT_FALSE(packages[0].acquire->channel.has_value());
  EXPECT_FALSE(packages[0].acquire->registry.has_value());
}

TEST_F(WorldLoad, ArchiveFillsMissingIdAndVersionButNeverOverridesThem) {
  // One archive serves all three entries, so any difference between them comes from the document.
  write_archive("agent.zvpkg", "ob.ai.agent.a", "0.2.0", PackageKind::Agent);
  // The entries leave out both id and version, then the version, then the id. They end as three
  // different pairs, so the duplicate check does not interfere.
  const std::string doc =
      "[[package]]\nstate = \"authorized\"\nacquire.file = \"{dir}/agent.zvpkg\"\n"
      "[[package]]\nid = \"ob.ai.agent.other\"\nstate = \"registered\"\n"
      "acquire.file = \"{dir}/agent.zvpkg\"\n"
      "[[package]]\nversion = \"9\"\nstate = \"registered\"\n"
      "acquire = { file = \"{dir}/agent.zvpkg\", digest = \"" +
      digest_of('B') + "\" }\n";
  const auto packages = load_packages(doc);
  ASSERT_EQ(packages.size(), 3u);
  // Each field is filled on its own: the first entry takes both from the archive, the second keeps
  // its id and takes version 0.2.0, the third keeps version 9 and takes the id.
  EXPECT_EQ(packages[0].id, "ob.ai.agent.a");
  EXPECT_EQ(packages[0].version, "0.2.0");
  EXPECT_EQ(packages[1].id, "ob.ai.agent.other");
  EXPECT_EQ(packages[1].version, "0.2.0");
  EXPECT_EQ(packages[2].id, "ob.ai.agent.a");
  EXPECT_EQ(packages[2].version, "9");
  // An upper-case digest passes the format check as written.
  EXPECT_EQ(packages[2].acquire->digest, digest_of('B'));
  // The path is kept as the document gives it, after write_world has put in the directory.
  EXPECT_EQ(packages[0].acquire->file, dir().string() + "/agent.zvpkg");
}

TEST_F(WorldLoad, IdentityFromArchiveTakesPartInDuplicateCheck) {
  write_archive("agent.zvpkg", "ob.ai.agent.a", "0.2.0", PackageKind::Agent);
  // The first entry spells out its identity and the second has none until the archive is read. The
  // pair becomes a duplicate only then, so the check has to run after the entries are completed.
  const std::string doc = oci_package("ob.ai.agent.a", "0.2.0", "registered") +
                          "[[package]]\nstate = \"registered\"\n"
                          "acquire.file = \"{dir}/agent.zvpkg\"\n";
  EXPECT_EQ(load_error(doc), "duplicate package id/version pair: ob.ai.agent.a@0.2.0");
}

TEST_F(WorldLoad, RelativeArchivePathIsTakenFromWorkingDirectory) {
  // This directory must exist before the archive is written into it.
  const std::filesystem::path work = dir() / "work";
  std::filesystem::create_directories(work);
  // The archive lies only in the subdirectory, while world.toml lies one level above, so just one
  // of the two lookups can find it.
  write_archive("work/module.zvpkg", "ob.ai.module.m", "1.0", PackageKind::SemanticModule);
  const std::filesystem::path world =
      write_world("[[package]]\nstate = \"registered\"\nacquire.file = \"module.zvpkg\"\n");

  // The working directory belongs to the whole process. It is restored before the first assertion,
  // because a failed ASSERT leaves the test at once and later tests would run in a scratch
  // directory that may be gone.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(work);
  auto from_work = ZorvaneConfig::load(world);
  // The world file's own directory is not where the path is looked up.
  std::filesystem::current_path(dir());
  auto from_world_dir = ZorvaneConfig::load(world);
  std::filesystem::current_path(previous);

  ASSERT_TRUE(from_work.has_value()) << from_work.error().message();
  EXPECT_EQ(from_work->packages[0].id, "ob.ai.module.m");
  ASSERT_FALSE(from_world_dir.has_value());
  // A failing archive has a kind of its own, distinct from Io, which the tests above expect when
  // the world file itself cannot be read.
  EXPECT_EQ(from_world_dir.error().kind, ConfigError::Kind::PackageMetadata);
  EXPECT_TRUE(from_world_dir.error().message().starts_with(
      "failed to read package metadata from module.zvpkg: io error: "))
      << from_world_dir.error().message();
}

TEST_F(WorldLoad, DesiredPackagesComeOutInFileOrderWithEveryState) {
  // The ids are out of alphabetical order and a.a.a occurs in two versions, so sorting or merging
  // by id would show. The last entry has metadata with an empty owner and an unknown key.
  const std::string doc =
      rich_head() + organization("acme") + department("ops", "acme") +
      oci_package("z.z.z", "1", "withdrawn") + oci_package("a.a.a", "1", "absent") +
      oci_package("a.a.a", "2", "admitted") + oci_package("m.m.m", "1", "activated") +
      "[[package]]\nid = \"b.b.b\"\nversion = \"1\"\nstate = \"certified\"\n"
      "metadata = { owner = \"\", purpose = \"p\", extra = 1 }\n";
  const auto packages = load_packages(doc);
  ASSERT_EQ(packages.size(), 5u);
  // Other spellings fold into these states: absent becomes Withdrawn, admitted becomes Certified
  // and activated becomes Authorized. With installed as Registered, tested above, that covers the
  // eight accepted words.
  const std::vector<std::pair<std::string, DesiredState>> expected = {
      {"z.z.z", DesiredState::Withdrawn}, {"a.a.a", DesiredState::Withdrawn},
      {"a.a.a", DesiredState::Certified}, {"m.m.m", DesiredState::Authorized},
      {"b.b.b", DesiredState::Certified},
  };
  // The size was asserted above, so indexing packages by the length of expected stays in range.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(packages[i].id, expected[i].first) << i;
    EXPECT_EQ(packages[i].state, expected[i].second) << i;
  }
  EXPECT_EQ(packages[2].version, "2");
  EXPECT_FALSE(packages[0].metadata.has_value());
  // The empty owner is kept as a value, the field left out of the document is unset, and the
  // unknown key extra is ignored.
  EXPECT_EQ(packages[4].metadata, (PackageMetadata{"", std::nullopt, "p"}));
  // The head supplies a channel and a registry, but this entry names no location and gets no
  // acquisition from them.
  EXPECT_FALSE(packages[4].acquire.has_value());
}

TEST_F(WorldLoad, ValidOrganizationModelLoads) {
  // A department ahead of its organization, a department named like an organization, an
  // authority-only agent with an empty agent_did and one on the world's default department.
  const std::string doc =
      rich_head("default_organization = \"acme\"\ndefault_department = \"acme\"\n") +
      department("acme", "acme") + organization("acme") + organization("Acme") +
      agent("bot", "department = \"acme\"\norganization = { agent_did = \"\" }\n") +
      agent("Bot",
            "organization.agent_did = \"did:x\"\nruntime.capabilities = [\"a\", \"a\", \"\"]\n");
  // Ids are compared with regard to case, so acme and Acme, or bot and Bot, are not duplicates. An
  // empty agent_did satisfies the authority-only rule, since it is declared, and repeated or empty
  // capabilities are accepted.
  auto loaded = ZorvaneConfig::load(write_world(doc));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // Organizations, departments and agents are checked while loading but add nothing to the package
  // list.
  EXPECT_TRUE(loaded->packages.empty());
}

// The schema is required only of rich documents. With no sections at all this one is plain, so it
// loads without a schema.
TEST_F(WorldLoad, EmptyDocumentLoadsAsNoPackages) {
  auto loaded = ZorvaneConfig::load(write_world(""));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(loaded->packages.empty());
}

}  // namespace
