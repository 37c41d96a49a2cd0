// The validation contract of `zvpkg test`: any bytes read as a contract or fail with an error. A
// contract that reads is checked against a valid package, which passes exactly when the
// contract demands nothing that the package does not declare.
#include <algorithm>
#include <cstdint>
#include <string>

#include "support/testing/fuzz.hpp"
#include "zorvane-core/package/validation.hpp"
#include "zvsdk-package/archive.hpp"

namespace {

namespace fuzz = support::testing::fuzz;
namespace model = zvsdk_package::model;
namespace validation = zorvane_core::package::validation;

// Built on the first call and kept for the whole run. The archive is written from it and the
// expected verdict is computed from it, so the two cannot drift apart when a field is changed
// here.
const model::ZvPackageManifest& manifest() {
  static const model::ZvPackageManifest kManifest = [] {
    model::ZvPackageManifest m;
    m.schema_version = "1";
    m.package = {"ob.ai.module.fuzz", "0.1.0", model::PackageKind::SemanticModule};
    m.capability_scope.capabilities = {"ledger.read", "ledger.write"};
    auto ref = [](std::string name) {
      return model::RefDescriptor{"application/json", "sha256:" + std::string(64, '0'), 2,
                                  "refs/" + name};
    };
    m.refs.payload = ref("payload.json");
    m.refs.ontology = ref("ontology.json");
    m.refs.sbom = ref("sbom.spdx.json");
    m.refs.provenance = ref("provenance.json");
    m.refs.nix = ref("nix.json");
    return m;
  }();
  return kManifest;
}

// Writes the archive once, on first use, and then hands out its path, so later inputs cost no
// further write.
const std::filesystem::path& package() {
  static const std::filesystem::path kPath = [] {
    const std::filesystem::path path = fuzz::scratch() / "package.zvpkg";
    // Keys are bare file names, while the manifest's descriptors name the same files with "refs/"
    // in front. A reference added to one needs its partner in the other.
    const zvsdk_package::archive::RefFiles refs = {
        {"payload.json", "{}"},
        {"ontology.json", "{}"},
        {"sbom.spdx.json",
         R"({"SPDXID":"S","dataLicense":"L","documentNamespace":"N","name":"n","spdxVersion":"V"})"},
        {"provenance.json", R"({"buildType":"t","builder":"b"})"},
        {"nix.json", R"({"flakeLockDigest":"d","sourceRevision":"r"})"},
    };
    fuzz::require(zvsdk_package::archive::write_package(manifest(), refs, path).has_value(),
                  "cannot write the package");
    return path;
  }();
  return kPath;
}

// States the expected verdict separately from the validator. An absent field demands nothing, and
// a present one must match exactly. Capabilities need only be a subset: {"ledger.read"} passes,
// {"ledger.read", "x"} does not, and an empty list passes.
bool demands_only_what_is_declared(const validation::PackageValidationContract& contract) {
  const model::ZvPackageManifest& m = manifest();
  const auto& declared = m.capability_scope.capabilities;
  return (!contract.package_id || *contract.package_id == m.package.id) &&
         (!contract.version || *contract.version == m.package.version) &&
         (!contract.kind || *contract.kind == model::to_string(m.package.kind)) &&
         std::ranges::all_of(contract.capabilities, [&](const std::string& capability) {
           return std::ranges::find(declared, capability) != declared.end();
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto contract = validation::parse_contract(fuzz::bytes(data, size));
  // A refused input ends here, after its message is built so that this code is exercised too.
  if (!contract) {
    (void)contract.error().message();
    return 0;
  }
  auto report = validation::validate_package_file(package(), *contract);
  if (!report) (void)report.error().message();
  // Comparing for equality catches both mistakes: a contract that passes though it demands too
  // much, and one that fails though the package meets it.
  fuzz::require(report.has_value() == demands_only_what_is_declared(*contract),
                "a contract is judged wrongly");
  return 0;
}
