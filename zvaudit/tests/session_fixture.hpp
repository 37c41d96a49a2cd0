// A session folder written by the store, the log writer and the evidence operations, in the
// order and with the payloads of a complete audited run: nine events, one heartbeat, nine
// evidence files. `company`, the agent and `nix-store` are stand-in scripts on PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "support/json_read.hpp"
#include "support/testing/env.hpp"
#include "support/testing/tree.hpp"
#include "zvaudit/event_log.hpp"
#include "zvaudit/report.hpp"
#include "zvaudit/sidecar.hpp"
#include "zvaudit/store.hpp"

namespace zvaudit_test {

namespace json = support::json;

// Turns an evidence record into the JSON object that event payloads carry.
inline json::Value to_value(const zvaudit::sidecar::SidecarEvidence& e) {
  return zvaudit::sidecar::to_json(e);
}

// Splits at newlines and leaves them out. "a\n\nb" gives "a", "" and "b"; a final newline adds no
// empty line, and an empty file gives no lines.
inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string text = read_text(path);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  // What follows the last newline is a line too, so a cut-off end of a log is not lost.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Ends each line with a newline, the last one included, so a file read with lines_of and written
// back gains a missing final newline.
inline void write_lines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  if (!support::files::write_file_atomic(path, text)) throw std::runtime_error("cannot write");
}

// The files of one session folder, for tests that change them.
struct SessionFolder {
  std::filesystem::path dir;

  std::filesystem::path events() const { return dir / "events.jsonl"; }
  std::vector<std::string> lines() const { return lines_of(events()); }
  void set_lines(const std::vector<std::string>& lines) const { write_lines(events(), lines); }
};

// The constructor does the work: it puts the scripts on PATH, writes files and events in the order
// of a run, and leaves the folder for the test to read or change.
class CompleteSession {
 public:
  static constexpr std::string_view kId = "0189d4c2-7b1e-7cde-9a12-3456789abcde";

  // Members are initialised in this order, and each path is built from the one above, so tree must
  // stay first. env is last and is destroyed before the tree that holds its PATH folder.
  support::testing::Tree tree;
  std::filesystem::path dir = tree.root / "zvaudit" / "sessions" / std::string(kId);
  std::filesystem::path events = dir / "events.jsonl";
  std::filesystem::path report = dir / "report.json";
  support::testing::ScopedEnv env;

  // Writes the session; with `finish` false it stops after "process.started", as a run that
  // failed there would.
  explicit CompleteSession(bool finish = true) {
    tree.dir("bin");
    // Echoes the first two arguments as JSON, for example {"cmd":"principal show"}.
    script(tree, "bin/company", "printf '{\"cmd\":\"%s\"}\\n' \"$1 $2\"\n");
    // The second argument is the path after -qR, so the closure holds one fixed dependency and the
    // program itself.
    script(tree, "bin/nix-store", "printf '/nix/store/aaaa-dep\\n%s\\n' \"$2\"\n");
    script(tree, "bin/agent", "echo 'agent 1.0'\n");
    env.set("PATH", (tree.root / "bin").string());

    auto writer = zvaudit::store::create_session(dir, kId);
    if (!writer) throw std::runtime_error(writer.error().message());
    // Throws on failure, since the fatal test assertions cannot be used in a constructor.
    auto append = [&](std::string_view type, json::Value payload) {
      auto record = writer->append(type, std::move(payload));
      if (!record) throw std::runtime_error(record.error().message());
    };
    append("session.started", json::Value{{"audit_session_id", kId}, {"agent_tool", "codex"}});
    json::Value sidecars = json::Value::array();
    // The evidence files are written first; the event that follows carries their records.
    for (const auto& snapshot : zvaudit::sidecar::kCompanySnapshots) {
      sidecars.push_back(
          to_value(*zvaudit::sidecar::run_company_json_sidecar(dir, snapshot.file, snapshot.args)));
    }
    append("company.metadata.snapshot", json::Value{{"sidecars", sidecars}});
    provenance(append, "launch");
    append("process.started",
           json::Value{{"pid", 4242}, {"command", json::Value::array({"agent", "exec"})}});
    // Stops with four events and seven evidence files, and without a report.json.
    if (!finish) return;
    append("heartbeat", json::Value{{"pid", 4242}, {"elapsed_ms", 5001}});
    provenance(append, "final");
    append("process.exited",
           json::Value{{"pid", 4242}, {"exit_code", 0}, {"success", true}, {"duration_ms", 5120}});
    append("session.completed", json::Value{{"exit_code", 0}});
    // The first report is built before report.generated is in the log and so lacks it. The write
    // after that event replaces the report with one that covers the whole log.
    write_report();
    append("report.generated", json::Value{{"path", report.string()}});
    write_report();
  }

  // Builds the report from the log as it is now and replaces report.json.
  void write_report() const {
    auto built = zvaudit::report::generate_report_for_dir(dir);
    if (!built || !zvaudit::report::write_json(report, *built)) {
      throw std::runtime_error("cannot write the report");
    }
  }

  SessionFolder folder() const { return {dir}; }
  std::vector<std::string> lines() const { return lines_of(events); }
  void set_lines(const std::vector<std::string>& lines) const { write_lines(events, lines); }

 private:
  // A template because append is a lambda, whose type has no name. `when` picks the event type and
  // both file names: "launch" gives agent-tool-launch.json, nix-closure-launch.txt and
  // agent_tool.provenance.launch.
  template <class Append>
  void provenance(Append& append, std::string_view when) {
    auto p = zvaudit::sidecar::executable_provenance(
        dir, "agent-tool-" + std::string(when) + ".json",
        "nix-closure-" + std::string(when) + ".txt", "agent");
    if (!p) throw std::runtime_error(p.error().message());
    append("agent_tool.provenance." + std::string(when),
           json::Value{{"agent_tool", "codex"},
                       {"provenance", to_value(p->record)},
                       {"nix_closure", to_value(p->closure)}});
  }
};

}  // namespace zvaudit_test
