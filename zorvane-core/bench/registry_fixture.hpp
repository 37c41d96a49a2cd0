// Registry files for the benchmarks: records as install, certify and authorize write them, for
// packages numbered from `first`, and a world file desiring packages numbered from 0. Each file
// is written once per size into a directory removed when the run ends.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "support/files.hpp"
#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/inventory.hpp"

namespace registry_bench {

namespace fs = std::filesystem;
namespace model = zvsdk_package::model;
using zorvane_core::package::activation::ActivationRecord;
using zorvane_core::package::activation::ActivationRegistry;
using zorvane_core::package::admission::AdmissionDecision;
using zorvane_core::package::admission::AdmissionRecord;
using zorvane_core::package::admission::AdmissionRegistry;
using zorvane_core::package::inventory::GovernanceMetadataSummary;
using zorvane_core::package::inventory::InstalledPackageRecord;
using zorvane_core::package::inventory::ManifestSummary;
using zorvane_core::package::inventory::PackageInventory;

// Has the shape of a digest but is not the hash of anything: the product is padded to 64 hex
// digits, so 0 gives all zeros and 1 ends in 9e3779b1. The multiplier is odd, so different numbers
// give different digests.
inline std::string hex_digest(std::int64_t i) {
  return fmt::format("sha256:{:064x}", static_cast<std::uint64_t>(i) * 2654435761u);
}

// The id alone tells packages apart, since versions repeat.
inline std::string package_id(std::int64_t i) {
  return fmt::format("ob.ai.module.m{}", i);
}

// Cycles through 13 versions: 0 gives 1.0.0, 12 gives 1.12.0 and 13 gives 1.0.0 again. Keys built
// elsewhere must use the same number for id and version, or lookups miss.
inline std::string version(std::int64_t i) {
  return fmt::format("1.{}.0", i % 13);
}

// A record as install writes it: a summary with five descriptors and some governance.
inline InstalledPackageRecord installed(std::int64_t i) {
  InstalledPackageRecord r;
  r.package_id = package_id(i);
  r.version = version(i);
  r.kind = "semantic-module";
  r.package_digest = hex_digest(i);
  // The second part stays at or below 999,000,000, which fits 32 bits. Record 1,500 gets
  // 1772358900 and 500000000.
  r.installed_at = {1772357400 + i, static_cast<std::uint32_t>(i % 1000) * 1000000};
  r.source_path = fmt::format("/var/cache/zorvane/acquire-cache/sha256/{}.zvpkg", i);
  r.store_path = fmt::format("/var/lib/zorvane/store/{}/{}", r.package_id, r.version);
  r.signature_count = 1;
  r.capabilities = {"ledger.read", "ledger.write", fmt::format("cap.{}", i % 50)};
  ManifestSummary summary;
  // The summary repeats the kind and capabilities of the record, so the two agree.
  summary.kind = r.kind;
  summary.capabilities = r.capabilities;
  summary.realization_requirements = model::RealizationRequirements{{"chat"}, {"small"}, {}};
  summary.governance = GovernanceMetadataSummary{
      .package_role = "module", .identity_scope = "tenant", .tenant_id = fmt::format("t{}", i % 7)};
  // The five descriptors of a record share one digest and size and differ in media type and path.
  // The digest is that of number i + 1, so it is not the package's own.
  auto ref = [&](const char* media, const char* path) {
    return model::RefDescriptor{media, hex_digest(i + 1), static_cast<std::uint64_t>(i) * 7, path};
  };
  summary.refs.payload = ref("application/wasm", "refs/payload.wasm");
  summary.refs.ontology = ref("application/json", "refs/ontology.json");
  summary.refs.sbom = ref("application/spdx+json", "refs/sbom.spdx.json");
  summary.refs.provenance = ref("application/json", "refs/provenance.json");
  summary.refs.nix = ref("application/json", "refs/nix.json");
  r.manifest_summary = std::move(summary);
  return r;
}

// Numbers divisible by ten are denied, the others admitted. With the planner's 10,000 packages,
// 5,000 of them have an admission record and 500 of those are denials.
inline AdmissionRecord admitted(std::int64_t i) {
  return {package_id(i),
          version(i),
          hex_digest(i),
          i % 10 == 0 ? AdmissionDecision::Denied : AdmissionDecision::Admitted,
          "",
          {1772357400 + i, 125000000},
          "local-default"};
}

// The files of one run, removed with everything in them when the run ends.
struct BenchDir {
  // The process id keeps runs that overlap in time out of each other's directory.
  fs::path path = fs::temp_directory_path() / fmt::format("zv-registry-bench-{}", ::getpid());
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() {
    // The overload with an error code does not report a failed removal by throwing, which in a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The directory is made on the first call and removed when statics are destroyed at normal exit.
// The function is inline, so all benchmark sources in one program share it.
inline const fs::path& bench_dir() {
  static const BenchDir dir;
  return dir.path;
}

inline ActivationRecord authorized(std::int64_t i) {
  return {package_id(i),
          version(i),
          hex_digest(i),
          {1772357400 + i, 0},
          {"ledger.read", "ledger.write"},
          "default",
          "local-default"};
}

// The registry `Registry` of records `make(first)` .. `make(first + records - 1)`, saved as
// `name`-records-first.json on first use.
template <class Registry, class Make>
const fs::path& registry_file(const char* name, std::int64_t records, std::int64_t first,
                              Make make) {
  // Each combination of template arguments has its own map. Map nodes do not move on insertion, so
  // references handed out earlier stay valid when further sizes are added.
  static std::map<std::tuple<std::string, std::int64_t, std::int64_t>, fs::path> files;
  // A single lookup both finds a cached path and reserves the place for a new one. The benchmark
  // library may call a function several times to settle its iteration count; later calls find the
  // file ready.
  auto [it, inserted] = files.try_emplace({name, records, first});
  if (inserted) {
    std::vector<decltype(make(0))> list;
    list.reserve(static_cast<std::size_t>(records));
    for (std::int64_t i = first; i < first + records; ++i) list.push_back(make(i));
    // With `first` in the name, inventory-10000-0.json and inventory-10000-3333.json can exist
    // side by side.
    it->second = bench_dir() / fmt::format("{}-{}-{}.json", name, records, first);
    // Without its input no benchmark can run, so a failed save ends the program.
    if (!Registry(std::move(list)).save(it->second)) std::abort();
  }
  return it->second;
}

inline const fs::path& inventory_file(std::int64_t records, std::int64_t first = 0) {
  return registry_file<PackageInventory>("inventory", records, first, installed);
}
inline const fs::path& admission_file(std::int64_t records, std::int64_t first = 0) {
  return registry_file<AdmissionRegistry>("admission", records, first, admitted);
}
inline const fs::path& authorization_file(std::int64_t records, std::int64_t first = 0) {
  return registry_file<ActivationRegistry>("authorization", records, first, authorized);
}

// A world of `packages` entries acquired by OCI reference, their desired states in turn
// registered, certified, authorized and withdrawn.
inline const fs::path& world_file(std::int64_t packages) {
  // Cached like registry_file, but by package count alone, because a world starts at 0.
  static std::map<std::int64_t, fs::path> files;
  auto [it, inserted] = files.try_emplace(packages);
  if (inserted) {
    static constexpr const char* kStates[] = {"registered", "certified", "authorized", "withdrawn"};
    std::string text;
    for (std::int64_t i = 0; i < packages; ++i) {
      // Doubled braces come out as single ones in the TOML. Package 5 becomes ob.ai.module.m5 at
      // 1.5.0, "certified", owned by team-5. Id, version and digest come from the functions the
      // registry records use, so a world entry and its evidence match.
      text += fmt::format(
          "[[package]]\nid = \"{0}\"\nversion = \"{1}\"\nstate = \"{2}\"\n"
          "acquire = {{ oci = \"registry.example/modules/m{3}:{1}\", digest = \"{4}\" }}\n"
          "metadata = {{ owner = \"team-{5}\" }}\n",
          package_id(i), version(i), kStates[i % 4], i, hex_digest(i), i % 7);
    }
    it->second = bench_dir() / fmt::format("world-{}.toml", packages);
    if (!support::files::write_file_atomic(it->second, text)) std::abort();
  }
  return it->second;
}

}  // namespace registry_bench
