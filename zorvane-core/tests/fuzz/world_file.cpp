// The world file: any bytes as world.toml, loaded and checked, or refused with an error. The
// scratch directory is the working directory and holds "pkg.zvpkg", so that an entry naming
// that archive reaches the archive reader.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "support/testing/fuzz.hpp"
#include "zorvane-core/package/config.hpp"
#include "zvsdk-package/archive.hpp"

namespace fuzz = support::testing::fuzz;
namespace config = zorvane_core::package::config;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace model = zvsdk_package::model;
  model::ZvPackageManifest manifest;
  manifest.schema_version = "1";
  manifest.package = {"ob.ai.module.fuzz", "0.1.0", model::PackageKind::SemanticModule};
  manifest.refs.payload = {"application/json", "sha256:" + std::string(64, '0'), 2,
                           "refs/payload.json"};
  fuzz::require(::chdir(fuzz::scratch().c_str()) == 0, "cannot enter the scratch directory");
  fuzz::require(
      zvsdk_package::archive::write_package(manifest, {{"payload.json", "{}"}}, "pkg.zvpkg")
          .has_value(),
      "cannot write the package archive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  auto loaded = config::ZorvaneConfig::load(fuzz::as_file(text, "world.toml"));
  if (!loaded) (void)loaded.error().message();
  auto raw = config::read_world_document(text);
  if (!raw) (void)raw.error().message();
  return 0;
}
