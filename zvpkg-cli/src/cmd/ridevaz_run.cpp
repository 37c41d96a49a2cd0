#include "zvpkg-cli/cmd/ridevaz_run.hpp"

namespace zvpkg::cmd::ridevaz_run {

Result run_push(const ridevaz::PushArgs&, Console&, runtime::Runtime&) {
  return std::unexpected(not_built("push"));
}

Result run_pull(const ridevaz::PullArgs&, Console&, runtime::Runtime&) {
  return std::unexpected(not_built("pull"));
}

}  // namespace zvpkg::cmd::ridevaz_run
