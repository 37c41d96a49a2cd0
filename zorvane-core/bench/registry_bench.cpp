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

#include "registry_fixture.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/json_read.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/inventory.hpp"

namespace {

using namespace registry_bench;

// The size is taken from the given file after the loop, so looking it up costs no measured time.
void set_counters(benchmark::State& state, const fs::path& file) {
  const std::int64_t records = state.range(0);
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
  state.SetComplexityN(records);
}

// Each iteration loads the file afresh, swaps one record and saves, so the record count stays at
// n. The result goes to a second file, because `in` is shared with the other benchmarks and must
// keep its records.
void BM_InventoryLoadChangeSave(benchmark::State& state) {
  const fs::path& in = inventory_file(state.range(0));
  const fs::path out = bench_dir() / "inventory-out.json";
  for (auto _ : state) {
    auto inventory = PackageInventory::load(in);
    if (!inventory) return state.SkipWithError(inventory.error().message().c_str());
    // Record 0, "ob.ai.module.m0" at "1.0.0", is there because the file's records are numbered
    // from 0.
    inventory->take(*inventory->resolve_unique(package_id(0), version(0)));
    // The file holds numbers 0 to n - 1, so number n, such as m10000 for 10,000 records, is a new
    // package.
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

// Loading stays outside the loop, so only the save is timed. The byte rate is figured on the file
// that was loaded.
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
  // The keys are formatted before the loop, so building strings does not count as lookup time.
  for (std::int64_t i = 0; i < records; ++i) pairs.emplace_back(package_id(i), version(i));
  for (auto _ : state) {
    for (const auto& [id, v] : pairs) {
      auto found = inventory.find(id, v);
      if (!found) return state.SkipWithError("not found");
      benchmark::DoNotOptimize(*found);
    }
  }
  // One iteration makes n finds, so the item rate is finds per second. A linear fit of the total
  // means a constant cost per find; a scan of the records for each find would show as quadratic.
  state.SetItemsProcessed(state.iterations() * records);
  state.SetComplexityN(records);
}

// The admission counterpart of BM_InventoryLoadChangeSave: record 0 goes, record n comes, and the
// input file is left alone.
void BM_AdmissionLoadChangeSave(benchmark::State& state) {
  const fs::path& in = admission_file(state.range(0));
  const fs::path out = bench_dir() / "admission-out.json";
  for (auto _ : state) {
    auto registry = AdmissionRegistry::load(in);
    if (!registry) return state.SkipWithError(registry.error().message().c_str());
    registry->remove(package_id(0), version(0));
    // Number n is not in the file, so this upsert inserts and the saved registry again has n
    // records.
    registry->upsert(admitted(state.range(0)));
    if (!registry->save(out)) return state.SkipWithError("save failed");
  }
  set_counters(state, in);
}

// Built like BM_InventoryFindEveryPair, so the lookups of the two registries can be compared.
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
template <const fs::path& (*File)(std::int64_t, std::int64_t)>
void BM_AnchorReadAsJsonValue(benchmark::State& state) {
  // Default arguments do not apply through a function pointer, so the 0 must be passed. It gives
  // the same cached file that inventory_file(n) or admission_file(n) returns to the other
  // benchmarks.
  const fs::path& in = File(state.range(0), 0);
  for (auto _ : state) {
    auto text = support::files::read_file(in);
    auto value = support::json::read_document<support::json::Value>(*text);
    if (!value) return state.SkipWithError(value.error().message().c_str());
    // Using the parsed value keeps the compiler from dropping the work.
    benchmark::DoNotOptimize(value->size());
  }
  set_counters(state, in);
}

// The file function is a template argument, so one body serves both registries and each gets its
// own name in the report.
template <const fs::path& (*File)(std::int64_t, std::int64_t)>
void BM_AnchorSha256OfFile(benchmark::State& state) {
  const fs::path& in = File(state.range(0), 0);
  for (auto _ : state) {
    auto digest = support::digest::file_sha256_digest(in);
    benchmark::DoNotOptimize(digest->data());
  }
  set_counters(state, in);
}

// Starts with "->" because it continues the expression that BENCHMARK yields; the semicolon comes
// from the line that uses it. Complexity() fits the times against the N each benchmark sets.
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
