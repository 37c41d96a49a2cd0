// Helpers shared by the world file tests: a scratch directory, world documents written into it,
// and package archives built on the spot.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"
#include "zvsdk-package/archive.hpp"
#include "zvsdk-package/model.hpp"

namespace world_test {

inline constexpr std::string_view kSchemaLine =
    "schema = \"https://schema.ai-zorvane-os.org/ai-zorvane-os/world/v1\"\n";

// The head of a rich document: schema, [world] and [acquire], nothing else.
inline std::string rich_head(std::string_view world_extra = "") {
  return fmt::format(
      "{}[world]\ndistribution = \"ai-zorvane-os\"\nchannel = \"stable\"\n{}"
      "[acquire]\nregistry = \"registry.example\"\n",
      kSchemaLine, world_extra);
}

inline std::string digest_of(char digit) {
  return "sha256:" + std::string(64, digit);
}

class ScratchDir : public ::testing::Test {
 protected:
  const std::filesystem::path& dir() const { return dir_; }

  // Writes `text` as world.toml, with every "{dir}" replaced by the scratch directory.
  std::filesystem::path write_world(std::string text) const {
    const std::string marker = "{dir}";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      text.replace(at, marker.size(), dir_.string());
    }
    const std::filesystem::path path = dir_ / "world.toml";
    EXPECT_TRUE(support::files::write_file_atomic(path, text).has_value());
    return path;
  }

  // Writes a package archive with the given identity under the scratch directory.
  std::filesystem::path write_archive(std::string_view name, std::string_view id,
                                      std::string_view version,
                                      zvsdk_package::model::PackageKind kind) const {
    zvsdk_package::model::ZvPackageManifest manifest;
    manifest.schema_version = "1";
    manifest.package.id = std::string(id);
    manifest.package.version = std::string(version);
    manifest.package.kind = kind;
    manifest.refs.payload = {"application/json", digest_of('0'), 2, "refs/payload.json"};
    const std::map<std::string, std::string> refs = {{"payload.json", "{}"}};
    const std::filesystem::path path = dir_ / name;
    auto written = zvsdk_package::archive::write_package(manifest, refs, path);
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message());
    return path;
  }

 private:
  support::testing::TempDir scratch_{"zv-world"};
  const std::filesystem::path dir_ = scratch_.path;
};

}  // namespace world_test
