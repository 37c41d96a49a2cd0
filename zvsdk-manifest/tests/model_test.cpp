/*
 * Checks how TOML text becomes module and agent manifests, and the exact error text when it does
 * not. Good input is compared with expected records; bad input goes through tables that pair a
 * text with its message, including line and column. The cases settle which error wins when several
 * apply, which values take defaults, and that undeclared keys are skipped. Two fixed texts serve
 * as valid bases, and the module one has a matching record that several cases compare with or
 * modify.
 */
#include "zvsdk-manifest/model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

using namespace zvsdk_manifest::model;

// Holds required keys only. A bare key put in front of it belongs to the root, while one appended
// to it would fall into [build] unless a new table is opened first.
constexpr std::string_view kModule = R"([module]
id = "ob.ai.module.m"
version = "0.1.0"
kind = "work"
capabilities = ["plan"]

[ontology]
context = "https://example.org/ctx"
type = "Planner"

[build]
wasm = true
)";

// The record that kModule must read as, so the two have to change together. skills is empty and
// native_helper false because the text leaves both out.
SemanticModuleManifest minimal_module() {
  SemanticModuleManifest m;
  m.module = {"ob.ai.module.m", "0.1.0", ModuleKind::Work, {"plan"}, {}};
  m.ontology = {"https://example.org/ctx", "Planner"};
  m.build = {true, false};
  return m;
}

constexpr std::string_view kAgent = R"([agent]
id = "ob.ai.agent.a"
version = "1.0"
category = "worker"
capabilities = ["plan"]

[[modules]]
id = "ob.ai.module.m"
)";

// Folds success and failure into one string, so that a table needs a single column for the
// expected outcome.
std::string module_result(std::string_view text) {
  auto read = read_module_manifest(text);
  return read ? "ok" : read.error().message();
}

std::string agent_result(std::string_view text) {
  auto read = read_agent_manifest(text);
  return read ? "ok" : read.error().message();
}

TEST(ModuleManifest, MinimalFileReadsWithDefaults) {
  auto m = read_module_manifest(kModule);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, minimal_module());
}

// Mixes the ways TOML can spell a section: an inline table, dotted keys and table headers. kind
// uses the form of a table with one entry, here an empty array.
TEST(ModuleManifest, FullFileKeepsValuesExactly) {
  auto m = read_module_manifest(R"(
module = { id = " m ", version = "", kind = { substrate = [] }, capabilities = ["a", "a"], skills = ["s"] }
ontology.context = """
line"""
ontology.type = 'T\n'
[build]
native_helper = true
wasm = false
[io]
outputs = ["O"]
[runtime]
llm_model_class = "small"
[governance]
identity_scope = "tenant"
tenant_id = "t"
overlay_of = ["x"]
)");
  ASSERT_TRUE(m) << m.error().message();
  // Reading neither trims strings nor refuses empty ones, and repeated capabilities stay repeated.
  EXPECT_EQ(m->module.id, " m ");
  EXPECT_EQ(m->module.version, "");
  EXPECT_EQ(m->module.kind, ModuleKind::Substrate);
  EXPECT_EQ(m->module.capabilities, (std::vector<std::string>{"a", "a"}));
  // TOML drops a newline right after the opening triple quotes, so only the word remains. The
  // single-quoted type keeps its backslash and n as two characters.
  EXPECT_EQ(m->ontology.context, "line");
  EXPECT_EQ(m->ontology.type, "T\\n");
  EXPECT_EQ(m->build, (BuildSection{false, true}));
  EXPECT_EQ(m->io, (IoSection{{}, {"O"}}));
  EXPECT_EQ(m->runtime, (RuntimeSection{std::nullopt, "small"}));
  ASSERT_TRUE(m->governance);
  EXPECT_EQ(m->governance->tenant_id, "t");
  EXPECT_FALSE(m->governance->repo_scope);
  EXPECT_EQ(m->governance->overlay_of, (std::vector<std::string>{"x"}));
}

// Text that leaves a module manifest exactly as the minimal one.
TEST(ModuleManifest, UndeclaredValuesOfEveryShapeAreSkipped) {
  // Each extra goes in front of kModule, where a bare key still belongs to the root. Keys match
  // exactly: "Module" and "module " with a trailing space are other tables, so their id = 5 is not
  // a type error.
  const std::string_view extras[] = {
      "extra = { a = [1, 2.5, \"s\"], b = 1979-05-27T07:32:00Z, c = { d = [[1], [true]] } }\n",
      "[[extra]]\nx = 1\n[[extra]]\ny = [1979-05-27]\n",
      "[Module]\nid = 5\n",
      "[\"module \"]\nid = 5\n",
      "[other.deep.table]\nz = 07:32:00\n",
  };
  for (std::string_view extra : extras) {
    auto m = read_module_manifest(std::string(extra) + std::string(kModule));
    ASSERT_TRUE(m) << extra << m.error().message();
    EXPECT_EQ(*m, minimal_module()) << extra;
  }
  // Inside each section.
  auto m = read_module_manifest(R"([module]
id = "ob.ai.module.m"
description = { long = ["x", 1] }
version = "0.1.0"
kind = "work"
capabilities = ["plan"]
ID = 1
[ontology]
context = "https://example.org/ctx"
type = "Planner"
"type " = 3
[build]
wasm = true
native-helper = "yes"
[build.more]
x = 1
)");
  // "ID", "type " and "native-helper" resemble declared keys but do not match them, so their
  // values raise no type error and native_helper stays false.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, minimal_module());
}

// Syntax errors come first, then failures inside the sections given, and absent top-level sections
// last: a module table holding only kind reports its missing id, not the missing ontology.
TEST(ModuleManifest, ReadingTable) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {"", "missing field `module` at line 1, column 1"},
      {"# only a comment\n", "missing field `module` at line 1, column 1"},
      {"[build]\nwasm = true\n", "missing field `module` at line 1, column 1"},
      {"[Module]\nid = \"m\"\n", "missing field `module` at line 1, column 1"},
      {"[module]\nid = \"m\"\nversion = \"1\"\nkind = \"work\"\ncapabilities = []\n",
       "missing field `ontology` at line 1, column 1"},
      // A syntax error wins over everything, a repeated undeclared key included.
      {"[module]\nextra = 1\nextra = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer 'extra' at line 3, "
       "column 9"},
      {"[module]\n[module]\n",
       "Error while parsing table header: cannot redefine existing table 'module' at line 2, "
       "column 1"},
      // First absent key of a section, after its last entry.
      {"[module]\nkind = \"work\"\n", "missing field `id` for key `module` at line 1, column 1"},
      {"[module]\nid = \"m\"\nversion = \"1\"\nkind = \"work\"\ncapabilities = []\n"
       "[ontology]\ncontext = \"c\"\ntype = \"t\"\n[build]\nnative_helper = true\n",
       "missing field `wasm` for key `build` at line 9, column 1"},
      // Earliest failing value first, and before a missing key of the same section.
      {"[module]\nkind = \"Work\"\nversion = 1\n",
       "unknown variant `Work`, expected one of `work`, `control`, `substrate` for key "
       "`module.kind` at line 2, column 8"},
      {"[module]\nversion = 1\nkind = \"Work\"\n",
       "invalid type: integer `1`, expected a string for key `module.version` at line 2, "
       "column 11"},
      // Record values of the wrong shape.
      {"module = \"m\"\n",
       "invalid type: string \"m\", expected struct ModuleSection for key `module` at line 1, "
       "column 10"},
      {"module = 1979-05-27\n", "missing field `id` for key `module` at line 1, column 10"},
      {"module = [\"m\", \"1\", \"work\"]\n",
       "invalid length 3, expected struct ModuleSection with 5 elements for key `module` at "
       "line 1, column 10"},
      {"[[build]]\nwasm = true\n",
       "invalid type: map, expected a boolean for key `build` at line 1, column 1"},
      // Value kinds.
      {"[module]\ncapabilities = [\"a\", 1]\n",
       "invalid type: integer `1`, expected a string for key `module.capabilities` at line 2, "
       "column 22"},
      {"[module]\ncapabilities = \"a\"\n",
       "invalid type: string \"a\", expected a sequence for key `module.capabilities` at line "
       "2, column 16"},
      {"[module]\ncapabilities = { a = 1 }\n",
       "invalid type: map, expected a sequence for key `module.capabilities` at line 2, column "
       "16"},
      {"[build]\nwasm = \"true\"\n",
       "invalid type: string \"true\", expected a boolean for key `build.wasm` at line 2, "
       "column 8"},
      {"[build]\nwasm = 1\n",
       "invalid type: integer `1`, expected a boolean for key `build.wasm` at line 2, column 8"},
      {"runtime = [\"b\"]\n",
       "invalid length 1, expected struct RuntimeSection with 2 elements for key `runtime` at "
       "line 1, column 11"},
      {"build = []\n",
       "invalid length 0, expected struct BuildSection with 2 elements for key `build` at line "
       "1, column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(module_result(c.text), c.result) << c.text;
}

// A kind is a string, or a table of exactly one entry whose key is the variant and whose value is
// an empty table or array. Names match exactly, so a capital letter or a trailing space is
// refused.
TEST(ModuleManifest, KindForms) {
  struct Case {
    const char* value;
    const char* result;  // "control" or the error
  };
  const Case cases[] = {
      {"kind = \"control\"", "control"},
      {"kind = { control = {} }", "control"},
      {"kind = { control = [] }", "control"},
      {"[module.kind]\ncontrol = {}", "control"},
      {"kind = \"substrate\"", "substrate"},
      {"[module.kind]\ncontrol = 1",
       "invalid enum form: the entry of `control` must be an empty table or an empty array, "
       "found integer `1` for key `module.kind.control` at line 11, column 11"},
      {"kind = {}",
       "invalid enum form: expected a table of exactly one entry, found 0 entries for key "
       "`module.kind` at line 7, column 8"},
      {"kind = { work = {}, control = {} }",
       "invalid enum form: expected a table of exactly one entry, found 2 entries for key "
       "`module.kind` at line 7, column 8"},
      {"kind = { Control = {} }",
       "unknown variant `Control`, expected one of `work`, `control`, `substrate` for key "
       "`module.kind` at line 7, column 10"},
      {"kind = 1",
       "invalid enum form: expected a string or a table of one entry, found integer `1` for "
       "key `module.kind` at line 7, column 8"},
      {"kind = [\"work\"]",
       "invalid enum form: expected a string or a table of one entry, found sequence for key "
       "`module.kind` at line 7, column 8"},
      {"kind = \"Control\"",
       "unknown variant `Control`, expected one of `work`, `control`, `substrate` for key "
       "`module.kind` at line 7, column 8"},
      {"kind = \"work \"",
       "unknown variant `work `, expected one of `work`, `control`, `substrate` for key "
       "`module.kind` at line 7, column 8"},
      {"kind = \"\"",
       "unknown variant ``, expected one of `work`, `control`, `substrate` for key "
       "`module.kind` at line 7, column 8"},
  };
  for (const Case& c : cases) {
    // The kind stands on line 7, or in its own table after the other keys.
    const std::string_view value = c.value;
    const std::string ordered =
        "[ontology]\ncontext = \"c\"\ntype = \"t\"\n[build]\nwasm = false\n" +
        (value.starts_with("[") ? "[module]\nid = \"m\"\nversion = \"1\"\ncapabilities = []\n" +
                                      std::string(value) + "\n"
                                : "[module]\n" + std::string(value) +
                                      "\nid = \"m\"\nversion = \"1\"\ncapabilities = []\n");
    auto m = read_module_manifest(ordered);
    // A kind that reads is compared by its name, a failed read by its full message.
    const std::string result = m ? std::string(to_string(m->module.kind)) : m.error().message();
    EXPECT_EQ(result, c.result) << c.value;
  }
}

// Sections may be arrays in field order. The ontology has four values for two fields and the
// surplus is dropped. module has four of five and leaves skills empty; build has one of two and
// leaves native_helper false. Not every short array is accepted: a one-element runtime is refused
// in ReadingTable.
TEST(ModuleManifest, PositionalAndDateTimeSections) {
  auto m = read_module_manifest(R"(
module = ["ob.ai.module.m", "0.1.0", "work", ["plan"]]
ontology = ["https://example.org/ctx", "Planner", "extra", 5]
build = [true]
io = 1979-05-27
runtime = { }
governance = []
)");
  ASSERT_TRUE(m) << m.error().message();
  SemanticModuleManifest expected = minimal_module();
  // An empty table, an empty array or a date makes the section present with default values, which
  // differs from an absent section, where the optional stays unset.
  expected.io = IoSection{};
  expected.runtime = RuntimeSection{};
  expected.governance = GovernanceSection{};
  EXPECT_EQ(*m, expected);

  // io has to come before the first table header to be a root key, while [runtime] can follow
  // because it opens its own table.
  auto empty_io = read_module_manifest("io = []\n" + std::string(kModule) + "[runtime]\n");
  ASSERT_TRUE(empty_io) << empty_io.error().message();
  EXPECT_EQ(empty_io->io, IoSection{});
  EXPECT_EQ(empty_io->runtime, RuntimeSection{});
}

TEST(AgentManifest, ReadsWithAndWithoutGovernance) {
  auto a = read_agent_manifest(kAgent);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->agent, (AgentSection{"ob.ai.agent.a", "1.0", "worker", {"plan"}}));
  EXPECT_EQ(a->modules, (std::vector<AgentModuleRef>{{"ob.ai.module.m"}}));
  EXPECT_FALSE(a->governance);

  // Undeclared keys everywhere, repeated entries, an empty governance table.
  auto b = read_agent_manifest(R"(
[agent]
description = "d"
id = "ob.ai.agent.a"
version = "1.0"
category = "worker"
capabilities = ["plan"]
[[modules]]
id = "m"
note = 1
[[modules]]
id = "m"
[governance]
extra = [1]
[extra]
)");
  ASSERT_TRUE(b) << b.error().message();
  // Repeated references are kept in file order and not merged.
  EXPECT_EQ(b->modules, (std::vector<AgentModuleRef>{{"m"}, {"m"}}));
  // A governance table with nothing but undeclared keys is still present, with default values.
  EXPECT_EQ(b->governance, GovernanceSection{});

  // Array and table forms can be mixed within one list, as each element is read by its own shape.
  auto positional = read_agent_manifest(R"(agent = ["a", "1", "worker", ["x"]]
modules = [["m"], { id = "n" }]
)");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->agent, (AgentSection{"a", "1", "worker", {"x"}}));
  EXPECT_EQ(positional->modules, (std::vector<AgentModuleRef>{{"m"}, {"n"}}));
}

TEST(AgentManifest, ReadingTable) {
  struct Case {
    const char* text;
    const char* result;
  };
  // The valid case puts modules = [] before [agent], because after that header it would be a key
  // of agent. A fault inside a given section wins over an absent one: agent = "a" comes without
  // modules too, yet its type is reported.
  const Case cases[] = {
      {"", "missing field `agent` at line 1, column 1"},
      {"[agent]\nid = \"a\"\nversion = \"1\"\ncategory = \"w\"\ncapabilities = []\n",
       "missing field `modules` at line 1, column 1"},
      {"modules = []\n[agent]\nid = \"a\"\nversion = \"1\"\ncategory = \"w\"\ncapabilities = "
       "[]\n",
       "ok"},
      {"modules = []\n[agent]\nid = \"a\"\n",
       "missing field `version` for key `agent` at line 2, column 1"},
      {"modules = []\n[agent]\nid = \"a\"\nversion = \"1\"\ncategory = \"w\"\n",
       "missing field `capabilities` for key `agent` at line 2, column 1"},
      {"[[modules]]\nname = \"m\"\n", "missing field `id` for key `modules` at line 1, column 1"},
      {"modules = { id = \"m\" }\n",
       "invalid type: map, expected a sequence for key `modules` at line 1, column 11"},
      {"agent = \"a\"\n",
       "invalid type: string \"a\", expected struct AgentSection for key `agent` at line 1, "
       "column 9"},
      {"agent = [\"a\", \"1\", \"w\"]\n",
       "invalid length 3, expected struct AgentSection with 4 elements for key `agent` at line "
       "1, column 9"},
      {"modules = [[]]\n",
       "invalid length 0, expected struct AgentModuleRef with 1 element for key `modules` at "
       "line 1, column 12"},
      {"[governance]\noverlay_of = \"x\"\n",
       "invalid type: string \"x\", expected a sequence for key `governance.overlay_of` at "
       "line 2, column 14"},
      {"[governance]\ntenant_id = 1\n",
       "invalid type: integer `1`, expected a string for key `governance.tenant_id` at line 2, "
       "column 13"},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_result(c.text), c.result) << c.text;
}

TEST(Manifests, ReadingTwiceGivesTheSameResult) {
  // One text that reads, one failing value, one syntax error and empty input. A difference between
  // the two reads would mean that something carries over from one call to the next.
  const std::string_view texts[] = {kModule, "[module]\nkind = 1\n", "x = [", ""};
  for (std::string_view text : texts) {
    auto first = read_module_manifest(text);
    auto second = read_module_manifest(text);
    // Both reads must agree before the branch, which tests only the first and then uses the second
    // the same way.
    ASSERT_EQ(first.has_value(), second.has_value());
    if (first) {
      EXPECT_EQ(*first, *second);
    } else {
      EXPECT_EQ(first.error(), second.error());
    }
  }
}

// Reading from a file puts a prefix before the message that reading from text does not have: "toml
// parse error: " for bad content, "io error: " for a file that is absent.
TEST(Manifests, FileReading) {
  support::testing::TempDir temp("zvsdk-manifest");
  const auto& dir = temp.path;
  ASSERT_TRUE(support::files::write_file_atomic(dir / "semantic-module.toml", kModule));
  ASSERT_TRUE(support::files::write_file_atomic(dir / "agent.toml", "[agent]\n"));

  auto m = read_module_manifest_file(dir / "semantic-module.toml");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, minimal_module());
  auto a = read_agent_manifest_file(dir / "agent.toml");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "toml parse error: missing field `id` for key `agent` at line 1, column 1");
  auto missing = read_agent_manifest_file(dir / "absent.toml");
  ASSERT_FALSE(missing);
  // The part after the prefix is the usual POSIX text for a missing file, so this expectation
  // depends on the platform.
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory");
}

}  // namespace
