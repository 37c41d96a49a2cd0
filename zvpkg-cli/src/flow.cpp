/*
 * Turns a command's name into a plain error for commands that cannot run yet.
 */
#include "zvpkg-cli/flow.hpp"

#include <fmt/format.h>

namespace zvpkg {

ZorvaneError not_built(std::string_view command) {
  return zorvane_core::error::plain(fmt::format("`{}` is not built yet", command));
}

}  // namespace zvpkg
