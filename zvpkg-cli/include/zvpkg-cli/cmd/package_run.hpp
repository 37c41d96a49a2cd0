// The flows of plan, list and show, and the gate of the preview features.
#pragma once

#include <ostream>
#include <string_view>

#include "zvpkg-cli/cmd/package.hpp"
#include "zvpkg-cli/flow.hpp"
#include "zvpkg-cli/paths.hpp"

namespace zvpkg::cmd::package_run {

// Push and pull run only when `ZORVANE_PREVIEW` is exactly "1". Otherwise the hint line goes to
// `err` at once and the error names `feature`. The dispatcher calls it once, before the flow.
Result preview_gate(std::string_view feature, std::ostream& err);

Result run_plan(const package::PlanArgs& args, const paths::PlanPaths& paths, Console& console);
Result run_list(const package::PkgListArgs& args, const paths::RegistryPaths& paths,
                Console& console);
Result run_show(const package::ShowArgs& args, const paths::HandoffPaths& paths, Console& console);

}  // namespace zvpkg::cmd::package_run
