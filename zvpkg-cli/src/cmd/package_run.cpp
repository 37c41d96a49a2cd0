#include "zvpkg-cli/cmd/package_run.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace zvpkg::cmd::package_run {

Result preview_gate(std::string_view feature, std::ostream& err) {
  const char* preview = std::getenv("ZORVANE_PREVIEW");
  if (preview != nullptr && std::strcmp(preview, "1") == 0) return {};
  err << "hint: Set ZORVANE_PREVIEW=1 to enable preview features\n";
  return std::unexpected(zorvane_core::error::plain(
      fmt::format("'{}' is not yet available (preview feature)", feature)));
}

Result run_plan(const package::PlanArgs&, const paths::PlanPaths&, Console&) {
  return std::unexpected(not_built("plan"));
}

Result run_apply(const package::ApplyArgs&, const paths::ApplyPaths&, Console&) {
  return std::unexpected(not_built("apply"));
}

Result run_list(const package::PkgListArgs&, const paths::RegistryPaths&, Console&) {
  return std::unexpected(not_built("list"));
}

Result run_show(const package::ShowArgs&, const paths::HandoffPaths&, Console&) {
  return std::unexpected(not_built("show"));
}

}  // namespace zvpkg::cmd::package_run
