// Planning a world of 10,000 and of 100,000 packages against an inventory, an admission and an
// authorization registry of as many records each, as the plan command does: the world file and
// the three registries loaded, then the plan built. The evidence overlaps the world in part, so
// every kind of action is planned. The anchor reads the same four files whole and takes their
// SHA-256.
#include <cstdint>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "registry_fixture.hpp"
#include "support/digest.hpp"
#include "zorvane-core/package/config.hpp"
#include "zorvane-core/package/planner.hpp"

namespace {

using namespace registry_bench;
using zorvane_core::package::config::ZorvaneConfig;
using zorvane_core::package::planner::build_plan;

// Constructing it writes whichever files do not exist yet, so it belongs before the timed loop.
// The references point into the fixture's static maps and stay valid. For n = 10,000 the world has
// packages 0 to 9,999, the inventory 3,333 to 13,332, the admissions 5,000 to 14,999 and the
// authorizations 2,500 to 12,499: package 0 has no evidence, package 6,000 has all three.
struct Files {
  const fs::path& world;
  const fs::path& inventory;
  const fs::path& admission;
  const fs::path& authorization;

  explicit Files(std::int64_t n)
      : world(world_file(n)),
        inventory(inventory_file(n, n / 3)),
        admission(admission_file(n, n / 2)),
        authorization(authorization_file(n, n / 4)) {}

  std::int64_t bytes() const {
    return static_cast<std::int64_t>(fs::file_size(world) + fs::file_size(inventory) +
                                     fs::file_size(admission) + fs::file_size(authorization));
  }
};

// Called after the loop, when the iteration count is final and the file size lookups are not
// timed. Items are the world's packages, not the records of all four files.
void counters(benchmark::State& state, const Files& files) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * files.bytes());
  state.SetComplexityN(state.range(0));
}

// Loading, planning and the destruction of all loaded values fall within each timed iteration.
void BM_PlanIncludingLoading(benchmark::State& state) {
  const Files files(state.range(0));
  std::size_t actions = 0;
  for (auto _ : state) {
    auto world = ZorvaneConfig::load(files.world);
    if (!world) return state.SkipWithError(world.error().message().c_str());
    auto inventory = PackageInventory::load(files.inventory);
    auto admissions = AdmissionRegistry::load(files.admission);
    auto activations = ActivationRegistry::load(files.authorization);
    if (!inventory || !admissions || !activations) return state.SkipWithError("load failed");
    auto plan = build_plan(world->packages, *inventory, *admissions, *activations);
    if (!plan) return state.SkipWithError(plan.error().message().c_str());
    // Keeps the size of the latest plan, so the counter below is the length of one plan and not a
    // sum over iterations.
    actions = plan->size();
  }
  counters(state, files);
  state.counters["actions"] = static_cast<double>(actions);
}

// The loads happen once before the loop, so the gap to BM_PlanIncludingLoading is the cost of
// loading.
void BM_PlanInMemory(benchmark::State& state) {
  const Files files(state.range(0));
  const ZorvaneConfig world = ZorvaneConfig::load(files.world).value();
  const PackageInventory inventory = PackageInventory::load(files.inventory).value();
  const AdmissionRegistry admissions = AdmissionRegistry::load(files.admission).value();
  const ActivationRegistry activations = ActivationRegistry::load(files.authorization).value();
  for (auto _ : state) {
    auto plan = build_plan(world.packages, inventory, admissions, activations);
    benchmark::DoNotOptimize(plan->data());
  }
  // Set by hand instead of through counters(), because no file bytes are read inside this loop.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

// Reports the same item and byte counts as BM_PlanIncludingLoading, so their rates compare
// directly.
void BM_AnchorSha256OfTheFourFiles(benchmark::State& state) {
  const Files files(state.range(0));
  for (auto _ : state) {
    for (const fs::path* file :
         {&files.world, &files.inventory, &files.admission, &files.authorization}) {
      auto digest = support::digest::file_sha256_digest(*file);
      benchmark::DoNotOptimize(digest->data());
    }
  }
  counters(state, files);
}

BENCHMARK(BM_PlanIncludingLoading)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_PlanInMemory)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_AnchorSha256OfTheFourFiles)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
