// Loading a world file of many packages: the cost should grow linearly with the entries.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/files.hpp"
#include "zorvane-core/package/config.hpp"

namespace {

using zorvane_core::package::config::ZorvaneConfig;

// A rich world with `packages` OCI-acquired entries, one organization and department, and one
// agent per hundred packages whose blueprint names one of them.
std::string world_text(std::int64_t packages) {
  // `schema` stands first because a TOML key after a table header would belong to that table. The
  // default organization and department name the two entries declared at the end of this text.
  std::string text =
      "schema = \"https://schema.ai-zorvane-os.org/ai-zorvane-os/world/v1\"\n"
      "[world]\ndistribution = \"ai-zorvane-os\"\nchannel = \"stable\"\n"
      "default_organization = \"acme\"\ndefault_department = \"ops\"\n"
      "[acquire]\nregistry = \"registry.example\"\n"
      "[[organization]]\nid = \"acme\"\ndisplay_name = \"Acme\"\n"
      "[[department]]\nid = \"ops\"\norganization = \"acme\"\ndisplay_name = \"Ops\"\n";
  // One digest of the right length serves all packages.
  const std::string digest = "sha256:" + std::string(64, 'c');
  for (std::int64_t i = 0; i < packages; ++i) {
    text += fmt::format(
        "[[package]]\nid = \"ob.ai.agent.a{0}\"\nversion = \"1.{1}.0\"\nstate = \"authorized\"\n"
        "acquire = {{ oci = \"registry.example/agents/a{0}:1.{1}.0\", digest = \"{2}\" }}\n"
        "metadata = {{ owner = \"team-{1}\", purpose = \"bench\" }}\n",
        i, i % 7, digest);
  }
  for (std::int64_t i = 0; i < packages; i += 100) {
    text += fmt::format(
        "[[agent]]\nid = \"agent-{0}\"\nblueprint = \"ob.ai.agent.a{0}@1.{1}.0\"\n"
        "sku_family = \"default-strict\"\n",
        i, i % 7);
  }
  return text;
}

void BM_LoadWorld(benchmark::State& state) {
  const std::int64_t packages = state.range(0);
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     fmt::format("zv-world-bench-{}-{}.toml", ::getpid(), packages);
  // Built and written before the loop; the text is kept for its size, used in the byte rate below.
  const std::string text = world_text(packages);
  if (!support::files::write_file_atomic(path, text)) {
    state.SkipWithError("cannot write the world file");
    return;
  }
  // Declared outside the loop so that the text is still there after the failing iteration ends.
  std::string failure;
  for (auto _ : state) {
    auto loaded = ZorvaneConfig::load(path);
    // The count is compared too, so a load that lost entries is not timed as a success.
    if (!loaded || static_cast<std::int64_t>(loaded->packages.size()) != packages) {
      failure = loaded ? "wrong package count" : loaded.error().message();
      state.SkipWithError(failure.c_str());
      // Leaves the loop instead of the function, so the temporary file is still removed below.
      break;
    }
    benchmark::DoNotOptimize(loaded->packages.data());
  }
  state.SetItemsProcessed(state.iterations() * packages);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(packages);
  // A failed removal is ignored, as it does not affect the measurement.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

BENCHMARK(BM_LoadWorld)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
