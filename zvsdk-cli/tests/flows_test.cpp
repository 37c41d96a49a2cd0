/*
 * Tests how a module argument maps to its directory, how a package is described as text, and how
 * packing behaves when a file changes midway. The first two compare plain strings. The pack test
 * builds a module in a temporary tree and uses the callback that pack accepts to alter a file
 * between the scan and the write.
 */
#include "zvsdk-cli/flows.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "support/files.hpp"
#include "support/testing/tree.hpp"

namespace {

namespace fs = std::filesystem;
using zvsdk_cli::flows::describe_package;
using zvsdk_cli::flows::module_directory;

TEST(ModuleDirectory, ATomlFileStandsForItsDirectory) {
  struct Case {
    std::string value;
    std::string dir;
  };
  const Case cases[] = {
      {"mods/a", "mods/a"},
      {"mods/a/semantic-module.toml", "mods/a"},
      {"mods/a/notes.toml", "mods/a"},  // any file with the extension
      {"semantic-module.toml", ""},     // the working directory
      {"/abs/mod/x.toml", "/abs/mod"},
      {"mods/a.TOML", "mods/a.TOML"},  // upper case is no match
      {"mods/a.tomlx", "mods/a.tomlx"},
      {"mods/.toml", "mods/.toml"},  // a leading dot is no extension
      {"mods/a..toml", "mods"},
      {"mods/a/", "mods/a/"},    // kept as typed
      {"mods/a.toml/", "mods"},  // trailing slashes do not hide the extension
      {"a.toml//", ""},
      {"mods/a.TOML/", "mods/a.TOML/"},
      {"/", "/"},
      {"mods.toml/a", "mods.toml/a"},  // only the last component counts
      {"", ""},
  };
  // The comparison is on text, so "mods/a/" and "mods/a" count as different; the input is printed
  // to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(module_directory(c.value).string(), c.dir) << c.value;
}

// Sets only the schema version and the identity; the test adds the optional parts it wants
// printed.
zvsdk_package::model::ZvPackageManifest sample() {
  zvsdk_package::model::ZvPackageManifest m;
  m.schema_version = "1";
  m.package = {"ob.ai.module.x", "0.1.0", zvsdk_package::model::PackageKind::SemanticModule};
  return m;
}

TEST(DescribePackage, EmptyListsAndRealizationRequirements) {
  auto m = sample();
  // The empty middle list has no line in the expected text, whereas capabilities, also empty,
  // keeps its label.
  m.realization_requirements =
      zvsdk_package::model::RealizationRequirements{{"chat", "embed"}, {}, {"llama"}};
  m.governance = zvsdk_package::model::GovernanceMetadata{};
  m.governance->tenant_id = "";
  // The map sorts its keys by byte value, so "B.json" (0x42) comes before "a.json" (0x61) whatever
  // the order given here.
  std::map<std::string, std::string> refs{{"z.json", ""}, {"B.json", ""}, {"a.json", ""}};
  EXPECT_EQ(describe_package(m, refs),
            "schema:       v1\n"
            "kind:         semantic-module\n"
            "id:           ob.ai.module.x\n"
            "version:      0.1.0\n"
            "capabilities: \n"
            "model_interfaces: chat, embed\n"
            "backend_families: llama\n"
            "tenant_id: \n"
            "signatures:   0\n"
            "attestations: 0\n"
            "refs:\n"
            "  - B.json\n"
            "  - a.json\n"
            "  - z.json\n");
}

}  // namespace

namespace {

// A skill file changed after the staging scan fails the pack with the write's line naming the
// file, and leaves no archive: an earlier one at the output stays as it was.
TEST(PackFlow, SkillFileChangedAfterTheScanLeavesNoArchive) {
  support::testing::Tree tree("zv-pack-changed");
  tree.file("mod/semantic-module.toml",
            "[module]\nid = \"ob.ai.module.demo\"\nversion = \"0.1.0\"\nkind = \"work\"\n"
            "capabilities = [\"demo.read\"]\nskills = [\"s\"]\n"
            "[ontology]\ncontext = \"c\"\ntype = \"t\"\n[build]\nwasm = false\n");
  tree.file("mod/skills/s/SKILL.md", "# S\n");
  tree.file("mod/skills/s/run.sh", "#!/bin/sh\n");
  zvsdk_cli::command_line::Pack args;
  args.module = {(tree.root / "mod").string()};
  args.output = (tree.root / "out" / "demo.zvpkg").string();
  tree.file("out/demo.zvpkg", "an earlier archive");

  std::ostringstream err;
  // A pack with an idle callback shows that the tree itself is packable, so the later failure must
  // come from the change.
  auto unchanged = zvsdk_cli::flows::pack(args, err, [] {});
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_EQ(*unchanged, "native module package written to " + args.output + "\n");
  // The successful pack wrote its archive to this path, so the old content is put back for the
  // final checks.
  tree.file("out/demo.zvpkg", "an earlier archive");

  const fs::path changed = tree.root / "mod/skills/s/run.sh";
  auto packed = zvsdk_cli::flows::pack(
      args, err, [&] { std::ofstream(changed, std::ios::app) << "echo changed\n"; });
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().message(), "cannot write " + args.output + ": " + changed.string() +
                                          ": file changed after it was scanned");
  EXPECT_EQ(support::files::read_file(args.output).value_or(""), "an earlier archive");
  // Just the earlier archive may be here; a temporary file left behind would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.root / "out"), fs::directory_iterator()), 1);
  // Both calls shared this stream, so neither wrote to it: the failure is reported in the returned
  // error alone.
  EXPECT_EQ(err.str(), "");
}

}  // namespace
