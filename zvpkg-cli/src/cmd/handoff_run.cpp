#include "zvpkg-cli/cmd/handoff_run.hpp"

namespace zvpkg::cmd::handoff_run {

Result run_render_nixos_handoff(const handoff::RenderNixosHandoffArgs&, const paths::HandoffPaths&,
                                Console&) {
  return std::unexpected(not_built("render-nixos-handoff"));
}

}  // namespace zvpkg::cmd::handoff_run
