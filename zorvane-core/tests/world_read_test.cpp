/*
 * Exercises read_world_document, which turns TOML text into a RawZorvaneConfig or an error, and
 * parse_desired_state, which maps state words to DesiredState. Documents that should be accepted
 * go through read_ok, and the resulting records are compared with expected ones. Documents that
 * should be refused go to the reader directly: a table of them is matched on parts of the error
 * message, while repeated keys are judged by the error's problem kind. The key-list constants hold
 * wording that several rejection rows expect. No test changes shared state, so they can run in any
 * order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "world_fixture.hpp"
#include "zorvane-core/package/config.hpp"

namespace {

using namespace zorvane_core::package::config;

// Failure is recorded with EXPECT_TRUE because googletest's ASSERT macros return without a value
// and do not compile in a function that returns a config. The document is added to the failure
// output since callers pass inline literals, which the reader's message alone would not identify.
RawZorvaneConfig read_ok(const std::string& text) {
  auto raw = read_world_document(text);
  EXPECT_TRUE(raw.has_value()) << (raw ? "" : raw.error().message()) << "\n--- document:\n" << text;
  // After a rejection the caller carries on with an empty config. That is why the tests assert a
  // vector's size before indexing it, and assert that tenant is present before dereferencing it.
  return raw ? *raw : RawZorvaneConfig{};
}

// One document the reader must refuse. The description is searched for inside the message, so a
// row can give the full text or just the telling part, such as "missing field `id`". The name
// serves to identify the row when it fails.
struct RejectCase {
  const char* name;
  std::string document;
  std::string description;  // what the reader's message must contain
};

// Compared literally, so names, backquotes and order all count: adding, renaming or reordering a
// key in the reader's message breaks the rows that use the list. Those rows wrap their first part
// in std::string, because two character arrays cannot be joined with +.
const char kRootKeys[] =
    "expected one of `schema`, `tenant`, `world`, `acquire`, `organization`, `department`, "
    "`package`, `agent`";
// The same order governs the array form of a package: slot 0 is the id, slot 2 the state, slot 4
// the metadata, as PackagePositionalForms shows.
const char kPackageKeys[] = "expected one of `id`, `version`, `state`, `acquire`, `metadata`";
// Seven keys, which agrees with the "7 elements" that agent_six_values expects for an agent
// written as an array.
const char kAgentKeys[] =
    "expected one of `id`, `blueprint`, `sku_family`, `department`, `service_name`, "
    "`organization`, `runtime`";
// The first four words are followed by their alternatives in the same order, so `installed` pairs
// with `registered` and `absent` with `withdrawn`. DesiredStateTexts checks these pairs.
const char kStates[] =
    "expected one of `registered`, `certified`, `authorized`, `withdrawn`, `installed`, "
    "`admitted`, `activated`, `absent`";

// Besides single faults, the rows fix which fault is reported when a record has several. An
// undeclared key wins over a missing one: `[world]` with just `label` complains about `label`, not
// `distribution`. Among missing keys the first declared is named, so an empty `[world]` reports
// `distribution`. Among undeclared keys the first in the document is named, so `zeta` is reported
// before `alpha`.
TEST(WorldRead, RejectsWhatTheRecordsDoNotAllow) {
  // Sections may be arrays, which explains some messages. `[[world]]` yields an array whose first
  // element is a table, so the reader finds a table where the distribution string belongs and says
  // "expected a string". An array must fill every slot, even those a table may omit: two values
  // for world fail with "invalid length 2". A date-time is treated as a record with the one key
  // `<date-time>`, so strict records refuse it as an unknown field.
  const std::vector<RejectCase> cases = {
      // Root and sections.
      {"capital_schema", "Schema = \"x\"\n", std::string("unknown field `Schema`, ") + kRootKeys},
      {"world_missing_channel", "[world]\ndistribution = \"d\"\n", "missing field `channel`"},
      {"world_missing_both", "[world]\n", "missing field `distribution`"},
      {"undeclared_key_before_missing_key", "[world]\nlabel = \"x\"\n",
       "unknown field `label`, expected one of `distribution`, `channel`, "
       "`default_organization`, `default_department`"},
      {"acquire_undeclared_key", "[acquire]\nchannel = \"c\"\n",
       "unknown field `channel`, expected `registry`"},
      {"acquire_missing_registry", "[acquire]\n", "missing field `registry`"},
      {"tenant_undeclared_key", "[tenant]\nname = \"n\"\n",
       "unknown field `name`, expected one of `organization_slug`, `organization_display_name`, "
       "`organization_email_domain`, `bootstrap_seat_id`, `organization_did`, `department_did`, "
       "`bootstrap_agent_did`"},
      {"world_as_string", "world = \"x\"\n",
       "invalid type: string \"x\", expected struct RawWorldSection"},
      {"world_short_array", "world = [\"a\", \"b\"]\n",
       "invalid length 2, expected struct RawWorldSection with 4 elements"},
      {"acquire_section_empty_array", "acquire = []\n",
       "invalid length 0, expected struct RawAcquireDefaults with 1 element"},
      {"world_as_array_of_tables", "[[world]]\ndistribution = \"d\"\nchannel = \"c\"\n",
       "expected a string"},
      {"world_channel_integer", "[world]\ndistribution = \"d\"\nchannel = 1\n",
       "invalid type: integer `1`, expected a string"},
      {"world_date_time", "world = 1979-05-27\n",
       "unknown field `<date-time>`, expected one of `distribution`"},
      {"organization_single_table", "[organization]\nid = \"o\"\ndisplay_name = \"O\"\n",
       "expected a sequence"},

      // Organizations and departments.
      {"organization_missing_display_name", "[[organization]]\nid = \"o\"\n",
       "missing field `display_name`"},
      {"organization_missing_id_first", "[[organization]]\ndid = \"x\"\n", "missing field `id`"},
      {"organization_undeclared_before_missing", "[[organization]]\nid = \"o\"\nslug = \"s\"\n",
       "unknown field `slug`, expected one of `id`, `display_name`, `did`"},
      {"organization_short_array", "organization = [[\"o\", \"O\"]]\n",
       "invalid length 2, expected struct RawOrganization with 3 elements"},
      {"organization_element_string", "organization = [\"o\"]\n",
       "invalid type: string \"o\", expected struct RawOrganization"},
      {"organization_element_date_time", "organization = [1979-05-27]\n",
       "unknown field `<date-time>`"},
      {"department_missing_organization", "[[department]]\nid = \"d\"\n",
       "missing field `organization`"},
      {"department_short_array", "department = [[\"d\", \"o\", \"D\"]]\n",
       "invalid length 3, expected struct RawDepartment with 4 elements"},

      // Package entries.
      {"state_capitalised", "[[package]]\nstate = \"Registered\"\n",
       std::string("unknown variant `Registered`, ") + kStates},
      {"state_trailing_blank", "[[package]]\nstate = \"absent \"\n",
       std::string("unknown variant `absent `, ") + kStates},
      {"state_integer", "[[package]]\nstate = 1\n", "invalid type: integer `1`"},
      {"state_missing", "[[package]]\nid = \"a.b.c\"\n", "missing field `state`"},
      {"package_undeclared_key", "[[package]]\nstate = \"registered\"\nkind = \"agent\"\n",
       std::string("unknown field `kind`, ") + kPackageKeys},
      {"package_undeclared_before_missing_state", "[[package]]\nname = \"n\"\n",
       std::string("unknown field `name`, ") + kPackageKeys},
      {"acquire_as_string", "[[package]]\nstate = \"registered\"\nacquire = \"oci\"\n",
       "invalid type: string \"oci\", expected struct AcquireSpec"},
      {"acquire_four_strings",
       "[[package]]\nstate = \"registered\"\nacquire = [\"a\", \"b\", \"c\", \"d\"]\n",
       "invalid length 4, expected struct AcquireSpec with 5 elements"},
      {"acquire_declared_key_wrong_kind", "[[package]]\nstate = \"registered\"\nacquire.oci = 5\n",
       "invalid type: integer `5`, expected a string"},
      {"metadata_two_strings", "[[package]]\nstate = \"registered\"\nmetadata = [\"a\", \"b\"]\n",
       "invalid length 2, expected struct PackageMetadata with 3 elements"},
      {"package_four_values", "package = [[\"a.b.c\", \"1\", \"registered\", {}]]\n",
       "invalid length 4, expected struct RawPackageSpec with 5 elements"},
      {"package_element_date_time", "package = [1979-05-27T07:32:00]\n",
       std::string("unknown field `<date-time>`, ") + kPackageKeys},

      // Agents.
      {"agent_missing_both", "[[agent]]\nblueprint = \"a@1\"\n", "missing field `id`"},
      {"agent_missing_sku_family", "[[agent]]\nid = \"a\"\n", "missing field `sku_family`"},
      {"agent_undeclared_key", "[[agent]]\nid = \"a\"\nsku_family = \"s\"\ndisplay_name = \"A\"\n",
       std::string("unknown field `display_name`, ") + kAgentKeys},
      {"agent_first_undeclared_key_in_document_order", "[[agent]]\nzeta = 1\nalpha = 2\n",
       "unknown field `zeta`"},
      {"agent_key_with_hyphen", "[[agent]]\nid = \"a\"\nsku-family = \"s\"\n",
       "unknown field `sku-family`"},
      {"agent_organization_undeclared",
       "[[agent]]\nid = \"a\"\nsku_family = \"s\"\norganization.seat = \"x\"\n",
       "unknown field `seat`, expected one of `department_did`, `squad_urn`, `guild_did`, "
       "`agent_did`"},
      {"agent_runtime_undeclared",
       "[[agent]]\nid = \"a\"\nsku_family = \"s\"\nruntime.mode = \"x\"\n",
       "unknown field `mode`, expected `capabilities`"},
      {"capabilities_string",
       "[[agent]]\nid = \"a\"\nsku_family = \"s\"\nruntime.capabilities = \"x\"\n",
       "invalid type: string \"x\", expected a sequence"},
      {"capabilities_with_number",
       "[[agent]]\nid = \"a\"\nsku_family = \"s\"\nruntime.capabilities = [\"x\", 1]\n",
       "invalid type: integer `1`, expected a string"},
      {"sku_family_number", "[[agent]]\nid = \"a\"\nsku_family = 3\n", "invalid type: integer `3`"},
      {"agent_organization_string",
       "[[agent]]\nid = \"a\"\nsku_family = \"s\"\norganization = \"acme\"\n",
       "invalid type: string \"acme\", expected struct RawAgentOrganization"},
      {"agent_element_string", "agent = [\"a\"]\n",
       "invalid type: string \"a\", expected struct RawAgent"},
      {"agent_six_values", "agent = [[\"a\", \"p@1\", \"s\", \"d\", \"svc\", {}]]\n",
       "invalid length 6, expected struct RawAgent with 7 elements"},
      {"agent_runtime_empty_array", "[[agent]]\nid = \"a\"\nsku_family = \"s\"\nruntime = []\n",
       "invalid length 0, expected struct RawAgentRuntime with 1 element"},
      {"agent_single_table", "[agent]\nid = \"a\"\nsku_family = \"s\"\n", "expected a sequence"},
  };
  for (const RejectCase& c : cases) {
    auto raw = read_world_document(c.document);
    // Fatal, so that error() is not read from a successful result. It also ends the loop: rows
    // after a wrongly accepted document are not tried until that one is settled.
    ASSERT_FALSE(raw.has_value()) << c.name;
    const std::string message = raw.error().message();
    // Non-fatal, so one run lists all wording mismatches. Matching a part of the message leaves
    // room for other text around it.
    EXPECT_NE(message.find(c.description), std::string::npos)
        << c.name << "\n  message: " << message << "\n  wanted:  " << c.description;
  }
}

// The syntax kind shows that repetition is caught while the text is parsed. Otherwise `nope` would
// be reported as an unknown field of world.
TEST(WorldRead, RepeatedKeysAreSyntaxErrorsBeforeAnyRecord) {
  // Also when the key is one that no record declares.
  auto repeated = read_world_document("[world]\nnope = 1\nnope = 2\n");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().problem, support::read::Problem::Syntax) << repeated.error().message();

  // Here the keys and tables are all declared ones, so the second `[agent.organization]` header is
  // the sole reason for refusal.
  auto table_twice = read_world_document(
      "[[agent]]\nid = \"a\"\nsku_family = \"s\"\n"
      "[agent.organization]\n[agent.organization]\n");
  ASSERT_FALSE(table_twice.has_value());
  EXPECT_EQ(table_twice.error().problem, support::read::Problem::Syntax)
      << table_twice.error().message();
}

// Text without keys, including a lone comment, equals a default-constructed config.
TEST(WorldRead, EmptyDocumentAndEmptySections) {
  EXPECT_EQ(read_ok(""), RawZorvaneConfig{});
  EXPECT_EQ(read_ok("# nothing\n"), RawZorvaneConfig{});

  // An empty `[tenant]` is accepted because none of its keys is required, whereas an empty
  // `[world]` is refused for lacking `distribution`. The section is still present, with nothing
  // set in it. An empty organization array gives an empty vector, the same as leaving the key out.
  const RawZorvaneConfig sections = read_ok("organization = []\n[tenant]\n");
  ASSERT_TRUE(sections.tenant.has_value());
  EXPECT_EQ(*sections.tenant, RawTenantSection{});
  EXPECT_TRUE(sections.organization.empty());
  EXPECT_FALSE(sections.world.has_value());
}

TEST(WorldRead, SectionShapesReadAlike) {
  // Declared order: distribution, channel, default_organization, default_department. The table
  // below lists its keys in another order on purpose, since keys are matched by name and array
  // values by position.
  const RawWorldSection full{"ai-zorvane-os", "stable", "acme", "ops"};
  EXPECT_EQ(read_ok("[world]\ndefault_department = \"ops\"\nchannel = \"stable\"\n"
                    "distribution = \"ai-zorvane-os\"\ndefault_organization = \"acme\"\n")
                .world,
            full);
  EXPECT_EQ(read_ok("world = [\"ai-zorvane-os\", \"stable\", \"acme\", \"ops\"]\n").world, full);
  // Values past the fourth slot are dropped without a type check, so the integer and the table do
  // no harm. Too many values are allowed; too few are not.
  EXPECT_EQ(read_ok("world = [\"ai-zorvane-os\", \"stable\", \"acme\", \"ops\", 5, {}]\n").world,
            full);
  // Dotted keys at the root join the [world] table.
  EXPECT_EQ(read_ok("world.channel = \"stable\"\nworld.distribution = \"d\"\n").world,
            (RawWorldSection{"d", "stable", std::nullopt, std::nullopt}));
  EXPECT_EQ(read_ok("acquire = { registry = \"r\" }\n").acquire, RawAcquireDefaults{"r"});
  // The same rule with one slot: "r" fills registry and the second string is dropped.
  EXPECT_EQ(read_ok("acquire = [\"r\", \"ignored\"]\n").acquire, RawAcquireDefaults{"r"});
}

TEST(WorldRead, PackageEntries) {
  // Five entries, checked by index below. The sub-table headers after the third `[[package]]`
  // attach to that entry, the latest one opened. Undeclared keys are tolerated just inside acquire
  // and metadata; on the package itself they are refused, as is a declared acquire key with a
  // wrong type, such as `oci = 5`.
  const RawZorvaneConfig raw = read_ok(
      "[[package]]\nstate = \"installed\"\n"
      "[[package]]\nid = \"\"\nversion = \"1\"\nstate = \"absent\"\n"
      "acquire = { oci = \"r/x\", x = [1, { y = 1979-05-27 }], z = { w = 1 } }\n"
      "metadata = { owner = \"o\", note = 1979-05-27T00:00:00Z }\n"
      "[[package]]\nstate = \"admitted\"\n[package.acquire]\nfile = \"f\"\n"
      "[package.acquire.deep]\nany = true\n[[package.acquire.list]]\nk = 1\n"
      "[[package]]\nstate = \"activated\"\nacquire = 1979-05-27\nmetadata = 07:32:00\n"
      "[[package]]\nstate = \"registered\"\nacquire = {}\nmetadata = {}\n");
  ASSERT_EQ(raw.package.size(), 5u);
  // `installed` is stored as Registered, so the word used in the document cannot be recovered from
  // the record. The state is the one key a package table must have; the other four stay unset.
  EXPECT_EQ(raw.package[0], (RawPackageSpec{std::nullopt, std::nullopt, DesiredState::Registered,
                                            std::nullopt, std::nullopt}));
  // An empty id is a given id; undeclared acquisition and metadata keys are dropped.
  EXPECT_EQ(raw.package[1].id, "");
  EXPECT_EQ(raw.package[1].state, DesiredState::Withdrawn);
  // The nested values under `x` and `z` are skipped whatever their type, leaving the oci value
  // intact.
  EXPECT_EQ(raw.package[1].acquire, (AcquireSpec{"r/x", {}, {}, {}, {}}));
  EXPECT_EQ(raw.package[1].metadata, (PackageMetadata{"o", {}, {}}));
  EXPECT_EQ(raw.package[2].state, DesiredState::Certified);
  // `file` lands in the third slot, and the undeclared `deep` table and `list` array under acquire
  // vanish.
  EXPECT_EQ(raw.package[2].acquire, (AcquireSpec{{}, {}, "f", {}, {}}));
  // Date-times where the lenient records stand read as records with nothing set.
  EXPECT_EQ(raw.package[3].state, DesiredState::Authorized);
  // The date-time's single `<date-time>` key is undeclared, and these records drop undeclared
  // keys, so an empty record remains. For world or a package element the same value is an error.
  EXPECT_EQ(raw.package[3].acquire, AcquireSpec{});
  EXPECT_EQ(raw.package[3].metadata, PackageMetadata{});
  // Empty tables are present records, unlike absent keys.
  EXPECT_EQ(raw.package[4].acquire, AcquireSpec{});
  EXPECT_EQ(raw.package[4].metadata, PackageMetadata{});
}

TEST(WorldRead, PackagePositionalForms) {
  // The three entries share one id and all survive in document order, so uniqueness is not
  // enforced at this stage. Array and table forms may be mixed within one array and within one
  // entry: the first has tables in its acquire and metadata slots, the second has arrays there.
  const RawZorvaneConfig raw = read_ok(
      "package = [\n"
      "  [\"a.b.c\", \"1\", \"authorized\", { oci = \"r/x\" }, { purpose = \"p\" }, \"extra\"],\n"
      "  [\"a.b.c\", \"2\", \"withdrawn\", [\"o\", \"d\", \"f\", \"r\", \"c\"], [\"w\", \"\", "
      "\"p\"]],\n"
      "  { id = \"a.b.c\", version = \"3\", state = \"certified\" },\n"
      "]\n");
  ASSERT_EQ(raw.package.size(), 3u);
  // The sixth value, "extra", is dropped, as surplus values are elsewhere.
  EXPECT_EQ(raw.package[0],
            (RawPackageSpec{"a.b.c", "1", DesiredState::Authorized,
                            AcquireSpec{"r/x", {}, {}, {}, {}}, PackageMetadata{{}, {}, "p"}}));
  EXPECT_EQ(raw.package[1].acquire, (AcquireSpec{"o", "d", "f", "r", "c"}));
  // The empty string in the middle slot is kept as given and does not shift "p" out of the third.
  EXPECT_EQ(raw.package[1].metadata, (PackageMetadata{"w", "", "p"}));
  EXPECT_EQ(raw.package[2].version, "3");
}

TEST(WorldRead, OrganizationsDepartmentsAndAgents) {
  // Surplus values end the first organization and the first agent: three and seven slots are
  // filled, then "ignored" and "eighth" are dropped. Ids are kept as written, so "acme" and "ACME"
  // stay two organizations, and an empty display_name satisfies the required key.
  const RawZorvaneConfig raw = read_ok(
      "organization = [[\"acme\", \"Acme\", \"did:o\", \"ignored\"], { id = \"ACME\", "
      "display_name = \"\" }]\n"
      "department = [[\"ops\", \"acme\", \"Ops\", \"did:d\"]]\n"
      "agent = [[\"bot\", \"p@1\", \"dev-relaxed\", \"ops\", \"svc\", {}, {}, \"eighth\"],\n"
      "         { id = \"lean\", sku_family = \"s\", organization = [\"dd\", \"sq\", \"gd\", "
      "\"ad\"],"
      " runtime = [[\"x\", \"x\", \"\"]] }]\n");
  ASSERT_EQ(raw.organization.size(), 2u);
  EXPECT_EQ(raw.organization[0], (RawOrganization{"acme", "Acme", "did:o"}));
  EXPECT_EQ(raw.organization[1], (RawOrganization{"ACME", "", std::nullopt}));
  EXPECT_EQ(raw.department, (std::vector<RawDepartment>{{"ops", "acme", "Ops", "did:d"}}));
  ASSERT_EQ(raw.agent.size(), 2u);
  // The `{}` values in slots six and seven give records that are present but empty, unlike omitted
  // keys, which leave them unset.
  EXPECT_EQ(raw.agent[0], (RawAgent{"bot", "p@1", "dev-relaxed", "ops", "svc",
                                    RawAgentOrganization{}, RawAgentRuntime{}}));
  EXPECT_EQ(raw.agent[1].organization, (RawAgentOrganization{"dd", "sq", "gd", "ad"}));
  // The outer array is the runtime record and the inner one its single capabilities slot. Repeated
  // and empty strings are kept in order, without deduplication.
  EXPECT_EQ(raw.agent[1].runtime, (RawAgentRuntime{std::vector<std::string>{"x", "x", ""}}));

  // Sub-tables after an [[agent]] header belong to that entry.
  const RawZorvaneConfig tables = read_ok(
      "[[agent]]\nid = \"auth\"\nsku_family = \"ops-privileged\"\n"
      "[agent.organization]\nagent_did = \"\"\n[agent.runtime]\ncapabilities = []\n"
      "[[agent]]\nid = \"bare\"\nsku_family = \"s\"\n");
  ASSERT_EQ(tables.agent.size(), 2u);
  EXPECT_FALSE(tables.agent[0].blueprint.has_value());
  EXPECT_EQ(tables.agent[0].organization, (RawAgentOrganization{{}, {}, {}, ""}));
  // An empty capabilities list is valid; the list must be an array of strings but needs no
  // elements.
  EXPECT_EQ(tables.agent[0].runtime, RawAgentRuntime{std::vector<std::string>{}});
  // The second `[[agent]]` header starts a fresh entry, so nothing carries over from the
  // sub-tables of "auth".
  EXPECT_FALSE(tables.agent[1].organization.has_value());
  EXPECT_FALSE(tables.agent[1].runtime.has_value());
}

TEST(WorldRead, DesiredStateTexts) {
  // Four states with two accepted words each. Documents go through the same vocabulary, so a new
  // word needs a pair here and a place in kStates.
  const std::vector<std::pair<std::string, DesiredState>> accepted = {
      {"registered", DesiredState::Registered}, {"installed", DesiredState::Registered},
      {"certified", DesiredState::Certified},   {"admitted", DesiredState::Certified},
      {"authorized", DesiredState::Authorized}, {"activated", DesiredState::Authorized},
      {"withdrawn", DesiredState::Withdrawn},   {"absent", DesiredState::Withdrawn},
  };
  for (const auto& [text, state] : accepted) {
    EXPECT_EQ(parse_desired_state(text), state) << text;
  }
  // Matching is exact: no trimming, case folding or spelling variants. " installed" fails on its
  // leading blank and "activated\n" on its line break. An empty text gives no state instead of a
  // default.
  for (const char* text : {"", "Registered", " installed", "authorised", "activated\n"}) {
    EXPECT_FALSE(parse_desired_state(text).has_value()) << text;
  }
}

}  // namespace
