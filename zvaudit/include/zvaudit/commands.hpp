// The three commands on an existing session: its report, its events for a person, and its
// verification.
#pragma once

#include <expected>
#include <ostream>

#include "zvaudit/command_line.hpp"
#include "zvaudit/error.hpp"

namespace zvaudit::commands {

using error::AuditError;

// Builds the report, writes report.json whatever the format, and prints it: the file's text for
// json, a few lines for text.
std::expected<void, AuditError> report(const command_line::ReportArgs& args, std::ostream& out);

// The folder, whether it verifies, and one line per event. A log that cannot be read ends the
// command before anything is printed.
std::expected<void, AuditError> inspect(const command_line::SessionArgs& args, std::ostream& out);

// "valid {id}", or "invalid {id}" and the findings on `err`, then the error "invalid audit
// session".
std::expected<void, AuditError> verify(const command_line::SessionArgs& args, std::ostream& out,
                                       std::ostream& err);

}  // namespace zvaudit::commands
