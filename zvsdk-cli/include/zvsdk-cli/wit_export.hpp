// zvsdk export-wit: writes the guest interface files of agents.
#pragma once

#include <expected>
#include <ostream>
#include <string>

namespace zvsdk_cli::wit_export {

struct ExportWitRequest {
  std::string output;  // the directory to write into, as typed
};

struct WitExportError {
  enum class Kind {
    CreateDirectory,  // the output directory cannot be created
    WriteFile,        // a WIT file cannot be written
  };
  Kind kind;
  std::string path;
  std::string detail;  // the system's error text

  // "cannot create directory {}: {}", "cannot write {}: {}"
  std::string message() const;
};

// Creates the output directory and writes agent-task.wit, agent-ledger.wit, agent-guest.wit.
std::expected<void, WitExportError> export_wit(const ExportWitRequest& request);

// Runs the whole flow, prints its result or failure line, returns the process status.
int run(const ExportWitRequest& request, std::ostream& out, std::ostream& err);

}  // namespace zvsdk_cli::wit_export
