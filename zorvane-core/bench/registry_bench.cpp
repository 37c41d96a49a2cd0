// The inventory and the admission registry at 10,000 and 100,000 records: load, change and
// save, and one find per record. The anchors read the same files with the plain JSON reader
// (into untyped values) and take their SHA-256, so the figures have a floor from the same run.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/json_read.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/inventory.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = zvsdk_package::model;
using zorvane_core::package::admission::AdmissionDecision;
using zorvane_core::package::admission::AdmissionRecord;
using zorvane_core::package::admission::AdmissionRegistry;
using zorvane_core::package::inventory::GovernanceMetadataSummary;
using zorvane_core::package::inventory::InstalledPackageRecord;
using zorvane_core::package::inventory::ManifestSummary;
using zorvane_core::package::inventory::PackageInventory;

std::string hex_digest(std::int64_t i) {
  return fmt::format("sha256:{:064x}", static_cast<std::uint64_t>(i) * 2654435761u);
}

std::string package_id(std::int64_t i) {
  return fmt::format("ob.ai.module.m{}", i);
}

std::string version(std::int64_t i) {
  return fmt::format("1.{}.0", i % 13);
}

// A record as install writes it: a summary with five descriptors and some governance.
InstalledPackageRecord installed(std::int64_t i) {
  InstalledPackageRecord r;
  r.package_id = package_id(i);
  r.version = version(i);
  r.kind = "semantic-module";
  r.package_digest = hex_digest(i);
  r.installed_at = {1772357400 + i, static_cast<std::uint32_t>(i % 1000) * 1000000};
  r.source_path = fmt::format("/var/cache/zorvane/acquire-cache/sha256/{}.zvpkg", i);
  r.store_path = fmt::format("/var/lib/zorvane/store/{}/{}", r.package_id, r.version);
  r.signature_count = 1;
  r.capabilities = {"ledger.read", "ledger.write", fmt::format("cap.{}", i % 50)};
  ManifestSummary summary;
  summary.kind = r.kind;
  summary.capabilities = r.capabilities;
  summary.realization_requirements = model::RealizationRequirements{{"chat"}, {"small"}, {}};
  summary.governance = GovernanceMetadataSummary{
      .package_role = "module", .identity_scope = "tenant", .tenant_id = fmt::format("t{}", i % 7)};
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

AdmissionRecord admitted(std::int64_t i) {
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
  fs::path path = fs::temp_directory_path() / fmt::format("zv-registry-bench-{}", ::getpid());
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& bench_dir() {
  static const BenchDir dir;
  return dir.path;
}

// The file of `records` records, written once per size.
const fs::path& inventory_file(std::int64_t records) {
  static std::map<std::int64_t, fs::path> files;
  auto [it, inserted] = files.try_emplace(records);
  if (inserted) {
    std::vector<InstalledPackageRecord> packages;
    packages.reserve(static_cast<std::size_t>(records));
    for (std::int64_t i = 0; i < records; ++i) packages.push_back(installed(i));
    it->second = bench_dir() / fmt::format("inventory-{}.json", records);
    if (!PackageInventory(std::move(packages)).save(it->second)) std::abort();
  }
  return it->second;
}

const fs::path& admission_file(std::int64_t records) {
  static std::map<std::int64_t, fs::path> files;
  auto [it, inserted] = files.try_emplace(records);
  if (inserted) {
    std::vector<AdmissionRecord> list;
    list.reserve(static_cast<std::size_t>(records));
    for (std::int64_t i = 0; i < records; ++i) list.push_back(admitted(i));
    it->second = bench_dir() / fmt::format("admission-{}.json", records);
    if (!AdmissionRegistry(std::move(list)).save(it->second)) std::abort();
  }
  return it->second;
}

void set_counters(benchmark::State& state, const fs::path& file) {
  const std::int64_t records = state.range(0);
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
  state.SetComplexityN(records);
}

void BM_InventoryLoadChangeSave(benchmark::State& state) {
  const fs::path& in = inventory_file(state.range(0));
  const fs::path out = bench_dir() / "inventory-out.json";
  for (auto _ : state) {
    auto inventory = PackageInventory::load(in);
    if (!inventory) return state.SkipWithError(inventory.error().message().c_str());
    inventory->take(*inventory->resolve_unique(package_id(0), version(0)));
    if (!inventory->add(installed(state.range(0)))) return state.SkipWithError("add failed");
    if (!inventory->save(out)) return state.SkipWithError("save failed");
  }
  set_counters(state, in);
}

void BM_InventoryLoad(benchmark::State& state) {
  const fs::path& in = inventory_file(state.range(0));
  for (auto _ : state) {
    auto inventory = PackageInventory::load(in);
    if (!inventory) return state.SkipWithError(inventory.error().message().c_str());
    benchmark::DoNotOptimize(inventory->packages().data());
  }
  set_counters(state, in);
}

void BM_InventorySave(benchmark::State& state) {
  const fs::path& in = inventory_file(state.range(0));
  const PackageInventory inventory = PackageInventory::load(in).value();
  const fs::path out = bench_dir() / "inventory-out.json";
  for (auto _ : state) {
    if (!inventory.save(out)) return state.SkipWithError("save failed");
  }
  set_counters(state, in);
}

// One find per record, every pair of the inventory.
void BM_InventoryFindEveryPair(benchmark::State& state) {
  const std::int64_t records = state.range(0);
  const PackageInventory inventory = PackageInventory::load(inventory_file(records)).value();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::int64_t i = 0; i < records; ++i) pairs.emplace_back(package_id(i), version(i));
  for (auto _ : state) {
    for (const auto& [id, v] : pairs) {
      auto found = inventory.find(id, v);
      if (!found) return state.SkipWithError("not found");
      benchmark::DoNotOptimize(*found);
    }
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetComplexityN(records);
}

void BM_AdmissionLoadChangeSave(benchmark::State& state) {
  const fs::path& in = admission_file(state.range(0));
  const fs::path out = bench_dir() / "admission-out.json";
  for (auto _ : state) {
    auto registry = AdmissionRegistry::load(in);
    if (!registry) return state.SkipWithError(registry.error().message().c_str());
    registry->remove(package_id(0), version(0));
    registry->upsert(admitted(state.range(0)));
    if (!registry->save(out)) return state.SkipWithError("save failed");
  }
  set_counters(state, in);
}

void BM_AdmissionFindEveryPair(benchmark::State& state) {
  const std::int64_t records = state.range(0);
  const AdmissionRegistry registry = AdmissionRegistry::load(admission_file(records)).value();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::int64_t i = 0; i < records; ++i) pairs.emplace_back(package_id(i), version(i));
  for (auto _ : state) {
    for (const auto& [id, v] : pairs) {
      auto found = registry.find(id, v);
      if (!found) return state.SkipWithError("not found");
      benchmark::DoNotOptimize(*found);
    }
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetComplexityN(records);
}

// Anchors: the same bytes read whole and parsed into untyped JSON values; their SHA-256.
template <const fs::path& (*File)(std::int64_t)>
void BM_AnchorReadAsJsonValue(benchmark::State& state) {
  const fs::path& in = File(state.range(0));
  for (auto _ : state) {
    auto text = support::files::read_file(in);
    auto value = support::json::read_document<support::json::Value>(*text);
    if (!value) return state.SkipWithError(value.error().message().c_str());
    benchmark::DoNotOptimize(value->size());
  }
  set_counters(state, in);
}

template <const fs::path& (*File)(std::int64_t)>
void BM_AnchorSha256OfFile(benchmark::State& state) {
  const fs::path& in = File(state.range(0));
  for (auto _ : state) {
    auto digest = support::digest::file_sha256_digest(in);
    benchmark::DoNotOptimize(digest->data());
  }
  set_counters(state, in);
}

#define ZV_SIZES ->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity()

BENCHMARK(BM_InventoryLoadChangeSave) ZV_SIZES;
BENCHMARK(BM_InventoryLoad) ZV_SIZES;
BENCHMARK(BM_InventorySave) ZV_SIZES;
BENCHMARK(BM_InventoryFindEveryPair) ZV_SIZES;
BENCHMARK_TEMPLATE(BM_AnchorReadAsJsonValue, inventory_file) ZV_SIZES;
BENCHMARK_TEMPLATE(BM_AnchorSha256OfFile, inventory_file) ZV_SIZES;
BENCHMARK(BM_AdmissionLoadChangeSave) ZV_SIZES;
BENCHMARK(BM_AdmissionFindEveryPair) ZV_SIZES;
BENCHMARK_TEMPLATE(BM_AnchorReadAsJsonValue, admission_file) ZV_SIZES;
BENCHMARK_TEMPLATE(BM_AnchorSha256OfFile, admission_file) ZV_SIZES;

}  // namespace
