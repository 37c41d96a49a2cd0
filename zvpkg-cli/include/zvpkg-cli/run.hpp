// The dispatcher: one branch per subcommand. Each branch fixes the command's files first (see
// paths.hpp), then runs its flow; push and pull pass the preview gate before anything else.
#pragma once

#include "zvpkg-cli/cmd/package.hpp"
#include "zvpkg-cli/flow.hpp"
#include "zvpkg-cli/runtime.hpp"

namespace zvpkg {

// Runs one subcommand to its end; the flow's result, unchanged.
Result run(cmd::package::PackageCommand command, Console& console, runtime::Runtime& runtime);

}  // namespace zvpkg
