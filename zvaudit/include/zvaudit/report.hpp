// The session report, "report.json": the verification result, the event types in log order,
// every piece of evidence the log names, how the supervised process ended, and the fixed list
// of what the audit does not cover. Built from the session folder alone, each time anew.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_write.hpp"
#include "zvaudit/error.hpp"
#include "zvaudit/verify.hpp"

namespace zvaudit::report {

using error::AuditError;

inline constexpr std::string_view kReportSchema = "audit.phase0.report.v1";

inline constexpr std::array<std::string_view, 7> kLimitations = {
    "No conversation capture",
    "No full tool-call tracing",
    "No agent memory capture",
    "No prompt interception",
    "No semantic reducer or ledger service",
    "No remote dashboard",
    "No compliance conclusion",
};

struct SessionReport {
  std::string schema_version{kReportSchema};
  std::string audit_session_id;
  std::string generated_at;
  verify::VerificationReport verification;
  // {agent_tool, event_types, evidence_inventory, process}, keys sorted at every depth.
  support::json::Value summary;
  std::vector<std::string> limitations;
};
support::json::Value to_json(const SessionReport& report);

// The report of the session in `session_dir`. Fails only for a folder path without a usable
// last component ("invalid session dir: {}"); a log that cannot be loaded gives a summary of no
// events, its error being among the verification's findings.
std::expected<SessionReport, AuditError> generate_report_for_dir(
    const std::filesystem::path& session_dir);

// The text of report.json: pretty-printed, then one "\n". The report command prints it too.
std::string report_text(const SessionReport& report);

// Writes report_text to `path` (callers join kReportFile to the session folder), replacing the
// file whole: a failed write leaves the old report as it was. A new file gets mode 0600. A
// symbolic link at `path` is itself replaced by the report, not followed.
std::expected<void, AuditError> write_json(const std::filesystem::path& path,
                                           const SessionReport& report);

}  // namespace zvaudit::report
