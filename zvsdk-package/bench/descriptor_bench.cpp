// Reading and writing refs/skill_assets.json with 100,000 entries.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "zvsdk-package/model.hpp"

namespace {

using namespace zvsdk_package::model;

constexpr std::uint64_t kEntries = 100'000;

std::vector<SkillAssetRef> document() {
  SkillAssetRef skill;
  skill.skill_id = "summarize";
  skill.entries.reserve(kEntries);
  for (std::uint64_t i = 0; i < kEntries; ++i) {
    // The product is 64-bit and stays far below overflow for these i, so every entry has its own
    // digest, padded with zeros to 64 digits.
    const std::string hex = fmt::format("{:064x}", i * 2654435761u);
    skill.entries.push_back({fmt::format("assets/part-{}/file-{}.md", i % 97, i), "sha256:" + hex,
                             i * 31, "blobs/sha256/" + hex});
  }
  return {std::move(skill)};
}

void BM_WriteSkillAssets(benchmark::State& state) {
  // Built before the loop, so that only the writing is timed.
  const auto skills = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write_skill_assets(skills);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Every iteration writes the same document, so the last size times the iterations is the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["records"] = static_cast<double>(kEntries);
}
BENCHMARK(BM_WriteSkillAssets)->Unit(benchmark::kMillisecond);

void BM_ReadSkillAssets(benchmark::State& state) {
  const std::string text = write_skill_assets(document());
  for (auto _ : state) {
    auto skills = read_skill_assets(text);
    if (!skills || skills->front().entries.size() != kEntries) {
      state.SkipWithError("reading failed");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(skills);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.counters["records"] = static_cast<double>(kEntries);
}
BENCHMARK(BM_ReadSkillAssets)->Unit(benchmark::kMillisecond);

}  // namespace
