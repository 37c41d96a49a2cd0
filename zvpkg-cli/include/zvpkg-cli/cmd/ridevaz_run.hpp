// The flows of push and pull, the preview features that talk to the Ridevaz API. The
// dispatcher has passed the preview gate before it calls them.
#pragma once

#include "zvpkg-cli/cmd/ridevaz.hpp"
#include "zvpkg-cli/flow.hpp"
#include "zvpkg-cli/runtime.hpp"

namespace zvpkg::cmd::ridevaz_run {

// Requests and whole-file work run on `runtime` while the calling thread ticks the spinner.
Result run_push(const ridevaz::PushArgs& args, Console& console, runtime::Runtime& runtime);
Result run_pull(const ridevaz::PullArgs& args, Console& console, runtime::Runtime& runtime);

}  // namespace zvpkg::cmd::ridevaz_run
