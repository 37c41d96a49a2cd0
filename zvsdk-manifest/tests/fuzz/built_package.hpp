// What a package built from a manifest that reads must satisfy: its package.json reads back as
// the manifest built, and its placeholder metadata documents pass their shape checks.
#pragma once

#include "support/testing/fuzz.hpp"
#include "zvsdk-package/build/builders.hpp"
#include "zvsdk-package/metadata.hpp"
#include "zvsdk-package/model.hpp"

namespace fuzz_check {

inline void built_package(const zvsdk_package::build::BuiltPackage& built) {
  namespace fuzz = support::testing::fuzz;
  namespace model = zvsdk_package::model;
  auto reread = model::read_manifest(model::write_manifest(built.manifest));
  fuzz::require(reread && *reread == built.manifest, "a built package.json reads back different");
  auto ref = [&](const char* name) { return built.ref_files.at(name); };
  fuzz::require(zvsdk_package::metadata::validate_metadata_refs(
                    ref("sbom.spdx.json"), ref("provenance.json"), ref("nix.json"))
                    .has_value(),
                "a built package's metadata documents do not pass their checks");
}

}  // namespace fuzz_check
