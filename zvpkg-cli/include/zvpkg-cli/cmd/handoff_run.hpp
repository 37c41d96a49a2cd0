// The flow of render-nixos-handoff.
#pragma once

#include "zvpkg-cli/cmd/handoff.hpp"
#include "zvpkg-cli/flow.hpp"
#include "zvpkg-cli/paths.hpp"

namespace zvpkg::cmd::handoff_run {

// Takes the parsed options and the paths as separate arguments, and returns its outcome as a
// Result, not an exit status.
Result run_render_nixos_handoff(const handoff::RenderNixosHandoffArgs& args,
                                const paths::HandoffPaths& paths, Console& console);

}  // namespace zvpkg::cmd::handoff_run
