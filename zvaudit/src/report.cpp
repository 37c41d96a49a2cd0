/*
 * Builds the session report from two separate reads of the folder: verify_dir collects its
 * findings, then summarize folds the log's events into one JSON object. A broken log does not stop
 * the report, since its faults become findings and the summary falls back to that of no events.
 * Generation itself fails only when the folder path gives no session id. write_json then puts the
 * pretty-printed text in place through a temporary file that is committed last.
 */
#include "zvaudit/report.hpp"

#include "support/files.hpp"
#include "support/record_fields.hpp"
#include "support/time.hpp"
#include "zvaudit/event_log.hpp"
#include "zvaudit/store.hpp"

namespace zvaudit::report {

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using support::record::field;

constexpr support::record::Table kSessionReport{
    "SessionReport",
    field<&SessionReport::schema_version>("schema_version"),
    field<&SessionReport::audit_session_id>("audit_session_id"),
    field<&SessionReport::generated_at>("generated_at"),
    field<&SessionReport::verification>("verification"),
    field<&SessionReport::summary>("summary"),
    field<&SessionReport::limitations>("limitations"),
};

struct Summary {
  json::Value agent_tool;  // null
  json::Value event_types = json::Value::array();
  json::Value evidence_inventory = json::Value::array();
  json::Value process = json::Value::object();

  // Events add to the inventory in log order, and within one event sidecars come before provenance
  // and nix_closure. A complete run gives nine entries: five from the snapshot event and two from
  // each of the launch and final provenance events.
  void add(const event_log::EventRecord& event) {
    event_types.push_back(event.event_type);
    const json::Value& payload = event.payload;
    // A payload read from the log may be any JSON value, so one that is not an object counts as
    // having no members. The pointer leads into this event and must not outlive the call.
    auto member = [&payload](const char* key) -> const json::Value* {
      if (!payload.is_object()) return nullptr;
      auto it = payload.find(key);
      return it == payload.end() ? nullptr : &*it;
    };
    if (event.event_type == "session.started") {
      const json::Value* tool = member("agent_tool");
      agent_tool = tool ? *tool : json::Value(nullptr);
    }
    if (event.event_type == "process.exited") process = payload;
    if (const json::Value* sidecars = member("sidecars"); sidecars && sidecars->is_array()) {
      for (const json::Value& element : *sidecars) evidence_inventory.push_back(element);
    }
    if (const json::Value* provenance = member("provenance")) {
      evidence_inventory.push_back(*provenance);
    }
    if (const json::Value* closure = member("nix_closure")) evidence_inventory.push_back(*closure);
  }

  json::Value value() && {
    json::Value out = json::Value::object();
    json::ObjectMembers& list = json::members(out);
    list.emplace_back("agent_tool", std::move(agent_tool));
    list.emplace_back("event_types", std::move(event_types));
    list.emplace_back("evidence_inventory", std::move(evidence_inventory));
    list.emplace_back("process", std::move(process));
    json::sort_keys(out);  // the copied payload values too
    return out;
  }
};

// The summary of the log, or of no events when it cannot be loaded.
json::Value summarize(const fs::path& events_path) {
  Summary summary;
  auto reader = event_log::LogReader::open(events_path);
  // A log that fails halfway also yields a fresh Summary, dropping the events already added, so a
  // partial summary is never passed off as a whole one.
  if (!reader) return Summary().value();
  event_log::EventRecord event;
  for (;;) {
    auto more = reader->next(event);
    if (!more) return Summary().value();
    if (!*more) return std::move(summary).value();
    summary.add(event);
  }
}

}  // namespace

json::Value to_json(const SessionReport& report) {
  return json::write_record(report, kSessionReport);
}

std::expected<SessionReport, AuditError> generate_report_for_dir(const fs::path& session_dir) {
  auto id = store::audit_session_id_from_dir(session_dir);
  if (!id) return std::unexpected(id.error());
  SessionReport report;
  // The id is moved out here; nothing below may read it again.
  report.audit_session_id = std::move(*id);
  report.verification = verify::verify_dir(session_dir);
  report.summary = summarize(session_dir / store::kEventsFile);
  report.generated_at = support::time::format(support::time::now(), support::time::Style::Millis);
  report.limitations.assign(kLimitations.begin(), kLimitations.end());
  return report;
}

std::string report_text(const SessionReport& report) {
  return json::write_pretty(to_json(report)) + "\n";
}

std::expected<void, AuditError> write_json(const fs::path& path, const SessionReport& report) {
  // A link at the report's place is replaced, never written through: nothing outside the session
  // folder is written.
  auto file = support::files::AtomicFile::create(path, {.mode = 0600, .replace_links = true});
  if (!file) return std::unexpected(AuditError::io(file.error()));
  if (auto written = file->write(report_text(report)); !written) {
    // A failed write is classed as a JSON error, as SessionWriter::append does for a failed line,
    // while create and commit give I/O errors.
    return std::unexpected(AuditError::json(written.error().text));
  }
  if (auto committed = file->commit(); !committed) {
    return std::unexpected(AuditError::io(committed.error()));
  }
  return {};
}

}  // namespace zvaudit::report
