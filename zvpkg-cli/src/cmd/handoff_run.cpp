#include "zvpkg-cli/cmd/handoff_run.hpp"

#include <fmt/format.h>

#include "zorvane-core/package/acquire.hpp"
#include "zorvane-core/package/runtime_handoff.hpp"
#include "zvpkg-cli/registries.hpp"

namespace zvpkg::cmd::handoff_run {

namespace nix = zorvane_core::package::runtime_handoff;
using zorvane_core::error::plain;
using zorvane_core::package::acquire::AcquisitionRegistry;

Result run_render_nixos_handoff(const handoff::RenderNixosHandoffArgs& args,
                                const paths::HandoffPaths& paths, Console& console) {
  auto loaded = registries::load(paths);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto acquisitions = AcquisitionRegistry::load(paths.acquisition_registry);
  if (!acquisitions) return std::unexpected(plain(acquisitions.error()));
  // No world file is read, so the assets carry no deployment metadata.
  const nix::RuntimeHandoffDocument document = nix::build_runtime_handoff_document(
      loaded->inventory, loaded->admissions, loaded->activations, &*acquisitions);
  auto failed = [](const nix::HandoffError& error) {
    return std::unexpected(
        plain(fmt::format("failed to write runtime handoff: {}", error.message())));
  };
  if (!args.output) {
    auto text = nix::render_runtime_handoff_nix(document);
    if (!text) return failed(text.error());
    console.out << *text;
    return {};
  }
  if (auto written = nix::write_runtime_handoff_nix_atomically(*args.output, document); !written) {
    return failed(written.error());
  }
  return {};
}

}  // namespace zvpkg::cmd::handoff_run
