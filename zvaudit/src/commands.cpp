/*
 * Carries out the commands that look at an existing session: writing and printing its report,
 * listing its events, and checking it. Each one turns the id into a folder, lets the report, log
 * or verification code do the work, and prints the outcome. Only the report command writes to the
 * session folder.
 */
#include "zvaudit/commands.hpp"

#include <fmt/format.h>

#include <string>

#include "support/json_write.hpp"
#include "zvaudit/event_log.hpp"
#include "zvaudit/report.hpp"
#include "zvaudit/store.hpp"
#include "zvaudit/verify.hpp"

namespace zvaudit::commands {

namespace {

using support::json::Value;

// The member `key` of an object, or null when `value` is no object or has no such member.
const Value* member(const Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Prints the short form of a report. The head lines are always there, while a line drawn from the
// summary is left out when its member is missing, as it is for a log that could not be loaded.
void print_text(const report::SessionReport& r, std::ostream& out) {
  out << "Audit Report\n";
  out << fmt::format("  session: {}\n", r.audit_session_id);
  out << fmt::format("  valid: {}\n", r.verification.valid);
  out << fmt::format("  events: {}\n", r.verification.events);
  if (const Value* tool = member(r.summary, "agent_tool"); tool && tool->is_string()) {
    out << fmt::format("  agent_tool: {}\n", tool->get_ref<const std::string&>());
  }
  if (const Value* process = member(r.summary, "process")) {
    for (const char* key : {"exit_code", "duration_ms"}) {
      // A null member is still present: a process without an exit code prints "exit_code: null".
      if (const Value* v = member(*process, key)) {
        out << fmt::format("  {}: {}\n", key, support::json::write_compact(*v));
      }
    }
  }
  if (const Value* items = member(r.summary, "evidence_inventory"); items && items->is_array()) {
    out << fmt::format("  evidence_items: {}\n", items->size());
  }
  if (!r.verification.errors.empty()) {
    out << "  errors:\n";
    for (const std::string& e : r.verification.errors) out << fmt::format("    - {}\n", e);
  }
}

}  // namespace

// An invalid session still gets its report and a successful return, because findings are part of
// the report's content. The file is written before anything is printed, so a failed write leaves
// `out` untouched. `args.format` affects the printing alone, not the file.
std::expected<void, AuditError> report(const command_line::ReportArgs& args, std::ostream& out) {
  auto dir = store::session_dir(args.audit_session_id);
  if (!dir) return std::unexpected(dir.error());
  auto built = report::generate_report_for_dir(*dir);
  if (!built) return std::unexpected(built.error());
  if (auto written = report::write_json(*dir / store::kReportFile, *built); !written) {
    return std::unexpected(written.error());
  }
  if (args.format == command_line::ReportFormat::Json) {
    out << report::report_text(*built);
  } else {
    print_text(*built, out);
  }
  return {};
}

std::expected<void, AuditError> inspect(const command_line::SessionArgs& args, std::ostream& out) {
  auto dir = store::session_dir(args.audit_session_id);
  if (!dir) return std::unexpected(dir.error());
  const verify::VerificationReport verified = verify::verify_dir(*dir);
  // The log is read again because the verification keeps no records. One that cannot be loaded
  // ends the command here, with nothing printed.
  auto events = event_log::load_events(*dir / store::kEventsFile);
  if (!events) return std::unexpected(events.error());

  std::string text = "Audit Session " + args.audit_session_id + "\n";
  text += fmt::format("  dir: {}\n", store::display_text(*dir));
  text += fmt::format("  valid: {}\n", verified.valid);
  text += fmt::format("  events: {}\n", events->size());
  for (const event_log::EventRecord& e : *events) {
    // The number is right-aligned to four places, so 7 and 1234 end in the same column.
    text += fmt::format("  {:4} {}\n", e.seq, e.event_type);
    if (e.event_type != "session.started") continue;
    if (const Value* tool = member(e.payload, "agent_tool"); tool && tool->is_string()) {
      text += fmt::format("       agent_tool: {}\n", tool->get_ref<const std::string&>());
    }
  }
  out << text;
  return {};
}

// A valid session gives one line on `out`. Otherwise the findings go to `err` as one text, and the
// returned error makes the program end with status 1 after them.
std::expected<void, AuditError> verify(const command_line::SessionArgs& args, std::ostream& out,
                                       std::ostream& err) {
  auto dir = store::session_dir(args.audit_session_id);
  if (!dir) return std::unexpected(dir.error());
  const verify::VerificationReport verified = verify::verify_dir(*dir);
  if (verified.valid) {
    out << "valid " << args.audit_session_id << "\n";
    return {};
  }
  std::string text = "invalid " + args.audit_session_id + "\n";
  for (const std::string& e : verified.errors) text += "  - " + e + "\n";
  err << text;
  return std::unexpected(AuditError::plain("invalid audit session"));
}

}  // namespace zvaudit::commands
