#include "zvsdk-cli/flows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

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
  for (const auto& c : cases) EXPECT_EQ(module_directory(c.value).string(), c.dir) << c.value;
}

zvsdk_package::model::ZvPackageManifest sample() {
  zvsdk_package::model::ZvPackageManifest m;
  m.schema_version = "1";
  m.package = {"ob.ai.module.x", "0.1.0", zvsdk_package::model::PackageKind::SemanticModule};
  return m;
}

TEST(DescribePackage, EmptyListsAndRealizationRequirements) {
  auto m = sample();
  m.realization_requirements =
      zvsdk_package::model::RealizationRequirements{{"chat", "embed"}, {}, {"llama"}};
  m.governance = zvsdk_package::model::GovernanceMetadata{};
  m.governance->tenant_id = "";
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
