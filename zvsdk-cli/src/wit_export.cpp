/*
 * Writes three rendered WIT texts into an output directory. run calls export_wit, which creates
 * the directory, then writes file by file and stops at the first failure, leaving earlier files in
 * place. run turns the result into one line of text and an exit status of 0 or 1.
 */
#include "zvsdk-cli/wit_export.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "support/files.hpp"
#include "zvsdk-wasm/wit.hpp"

namespace zvsdk_cli::wit_export {

std::string WitExportError::message() const {
  switch (kind) {
    case Kind::CreateDirectory:
      return fmt::format("cannot create directory {}: {}", path, detail);
    case Kind::WriteFile:
      return fmt::format("cannot write {}: {}", path, detail);
  }
  return {};
}

std::expected<void, WitExportError> export_wit(const ExportWitRequest& request) {
  const std::filesystem::path dir(request.output);
  std::error_code ec;
  // A directory that already exists is no error, so an export can be repeated into the same place.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        WitExportError{WitExportError::Kind::CreateDirectory, dir.string(), ec.message()});

  namespace wit = zvsdk_wasm::wit;
  // The end-to-end test reads these names back and compares each text with a stored copy, so a
  // change here needs one there.
  const std::array<std::pair<std::string_view, std::string>, 3> files{{
      {"agent-task.wit", wit::render_agent_task_wit()},
      {"agent-ledger.wit", wit::render_agent_ledger_wit()},
      {"agent-guest.wit", wit::render_guest_wit()},
  }};
  for (const auto& [name, text] : files) {
    const std::filesystem::path target = dir / name;
    if (auto written = support::files::write_file_atomic(target, text); !written)
      return std::unexpected(
          WitExportError{WitExportError::Kind::WriteFile, target.string(), written.error().text});
  }
  return {};
}

int run(const ExportWitRequest& request, std::ostream& out, std::ostream& err) {
  if (auto done = export_wit(request); !done) {
    err << done.error().message() << '\n';
    return 1;
  }
  out << "wit exported to " << request.output << '\n';
  return 0;
}

}  // namespace zvsdk_cli::wit_export
