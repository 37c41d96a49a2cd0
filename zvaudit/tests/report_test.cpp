/*
 * Checks that the event log and evidence of a session folder turn into the right report, and that
 * the report reaches the disk whole. Some tests fill a folder through the store or
 * CompleteSession, which gives real hashes; others write raw log lines by hand to reach payloads
 * that CompleteSession does not contain. The folder then goes through generate_report_for_dir,
 * mostly by way of report_of, and the result is compared as compact JSON, as verification errors
 * or as file text. A report shows the log as it stood when it was built, so tests that change the
 * log build a new report afterwards.
 */
#include "zvaudit/report.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "zvaudit/event_log.hpp"
#include "zvaudit/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using zvaudit::report::generate_report_for_dir;
using zvaudit::report::report_text;
using zvaudit::report::SessionReport;
using zvaudit_test::CompleteSession;
using zvaudit_test::mode_of;
using zvaudit_test::read_text;

// Builds the report or marks the test as failed. The check does not end the test: on an error the
// caller goes on with an empty SessionReport, so nothing reads a missing value.
SessionReport report_of(const fs::path& dir) {
  auto report = generate_report_for_dir(dir);
  EXPECT_TRUE(report) << report.error().message();
  return report ? *report : SessionReport{};
}

// The last key of the report, hence no comma after the bracket. The entries do not depend on the
// session: a damaged log also gives seven.
const std::string kLimitations =
    "  \"limitations\": [\n"
    "    \"No conversation capture\",\n"
    "    \"No full tool-call tracing\",\n"
    "    \"No agent memory capture\",\n"
    "    \"No prompt interception\",\n"
    "    \"No semantic reducer or ledger service\",\n"
    "    \"No remote dashboard\",\n"
    "    \"No compliance conclusion\"\n"
    "  ]\n";

// The whole file, byte for byte, for a small session written through the store.
TEST(Report, LayoutOfTheFile) {
  support::testing::Tree tree;
  const fs::path dir = tree.root / "sessions" / "R1";
  auto writer = zvaudit::store::create_session(dir, "R1");
  ASSERT_TRUE(writer);
  // Eight bytes of content, which is the "bytes": 8 expected in the inventory below.
  auto a = zvaudit::sidecar::write_sidecar(dir, "a.txt", "evidence");
  ASSERT_TRUE(a);
  ASSERT_TRUE(writer->append("session.started",
                             json::Value{{"audit_session_id", "R1"}, {"agent_tool", "codex"}}));
  // Evidence can sit under three payload keys, and the inventory lists them in the order sidecars,
  // provenance, nix_closure. No file b.txt is written, so verification must call it unreadable
  // while the inventory still shows its record. The plain string is copied into the inventory as
  // it is and causes no verification error.
  ASSERT_TRUE(writer->append(
      "heartbeat", json::Value{{"sidecars", json::Value::array({zvaudit::sidecar::to_json(*a)})},
                               {"provenance", {{"path", "sidecars/b.txt"}, {"sha256", "00"}}},
                               {"nix_closure", "odd value"}}));
  // The keys are given out of order on purpose of the comparison: the report prints them sorted,
  // from duration_ms to success.
  ASSERT_TRUE(writer->append(
      "process.exited",
      json::Value{{"success", true}, {"pid", 9}, {"exit_code", 0}, {"duration_ms", 12}}));
  const SessionReport report = report_of(dir);
  ASSERT_TRUE(zvaudit::report::write_json(dir / "report.json", report));
  const std::string text = read_text(dir / "report.json");
  EXPECT_EQ(text, report_text(report));
  EXPECT_EQ(mode_of(dir / "report.json"), 0600u);
  // The expected text below splices in the report's own time, so this is the only check of its
  // form: UTC with three digits of milliseconds.
  EXPECT_TRUE(std::regex_match(report.generated_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  // The last hash is the writer's prev_hash after the third append, the value a fourth event would
  // link to. Errors about evidence files come before those about missing events. session.started
  // and process.exited are in the log and therefore not listed, and the lack of a terminal event
  // has a message of its own.
  EXPECT_EQ(text,
            "{\n"
            "  \"schema_version\": \"audit.phase0.report.v1\",\n"
            "  \"audit_session_id\": \"R1\",\n"
            "  \"generated_at\": \"" +
                report.generated_at +
                "\",\n"
                "  \"verification\": {\n"
                "    \"valid\": false,\n"
                "    \"events\": 3,\n"
                "    \"last_hash\": \"" +
                writer->prev_hash() +
                "\",\n"
                "    \"errors\": [\n"
                "      \"sidecar unreadable: sidecars/b.txt: io error: No such file or "
                "directory\",\n"
                "      \"required event missing: company.metadata.snapshot\",\n"
                "      \"required event missing: agent_tool.provenance.launch\",\n"
                "      \"required event missing: process.started\",\n"
                "      \"required event missing: agent_tool.provenance.final\",\n"
                "      \"required event missing: report.generated\",\n"
                "      \"required terminal session event missing\"\n"
                "    ]\n"
                "  },\n"
                "  \"summary\": {\n"
                "    \"agent_tool\": \"codex\",\n"
                "    \"event_types\": [\n"
                "      \"session.started\",\n"
                "      \"heartbeat\",\n"
                "      \"process.exited\"\n"
                "    ],\n"
                "    \"evidence_inventory\": [\n"
                "      {\n"
                "        \"bytes\": 8,\n"
                "        \"name\": \"a.txt\",\n"
                "        \"path\": \"sidecars/a.txt\",\n"
                "        \"sha256\": \"" +
                a->sha256 +
                "\"\n"
                "      },\n"
                "      {\n"
                "        \"path\": \"sidecars/b.txt\",\n"
                "        \"sha256\": \"00\"\n"
                "      },\n"
                "      \"odd value\"\n"
                "    ],\n"
                "    \"process\": {\n"
                "      \"duration_ms\": 12,\n"
                "      \"exit_code\": 0,\n"
                "      \"pid\": 9,\n"
                "      \"success\": true\n"
                "    }\n"
                "  },\n" +
                kLimitations + "}\n");
}

TEST(Report, CompleteSession) {
  CompleteSession s;
  const SessionReport report = report_of(s.dir);
  EXPECT_EQ(report.audit_session_id, CompleteSession::kId);
  EXPECT_TRUE(report.verification.valid);
  EXPECT_EQ(json::write_compact(report.summary["event_types"]),
            R"(["session.started","company.metadata.snapshot","agent_tool.provenance.launch",)"
            R"("process.started","heartbeat","agent_tool.provenance.final","process.exited",)"
            R"("session.completed","report.generated"])");
  std::vector<std::string> names;
  for (const json::Value& e : report.summary["evidence_inventory"]) names.push_back(e["name"]);
  // The inventory follows the log: five snapshots from one event, then the provenance record and
  // closure of the launch, then the same pair from the final check. The heartbeat of this session
  // carries no evidence and adds nothing.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "company-principal-show.json", "company-principal-validate.json",
                "company-governance-packages.json", "company-node-info.json",
                "company-governance-rollback.json", "agent-tool-launch.json",
                "nix-closure-launch.txt", "agent-tool-final.json", "nix-closure-final.txt"}));
  EXPECT_EQ(json::write_compact(report.summary["process"]),
            R"({"duration_ms":5120,"exit_code":0,"pid":4242,"success":true})");
  EXPECT_EQ(report.summary["agent_tool"], "codex");

  // The run's second write covers "report.generated"; the first, made before it, did not.
  const std::string on_disk = read_text(s.report);
  EXPECT_NE(on_disk.find("\"report.generated\""), std::string::npos);
  EXPECT_EQ(on_disk.find("required event missing"), std::string::npos);
  // Dropping the last line brings back the log as it was at the first write. The remaining hash
  // chain still holds, because an event links only to the one before it, so the missing event is
  // the sole error and eight types are left.
  auto lines = s.lines();
  lines.pop_back();
  s.set_lines(lines);
  const SessionReport first = report_of(s.dir);
  EXPECT_EQ(first.verification.errors,
            std::vector<std::string>{"required event missing: report.generated"});
  EXPECT_EQ(first.summary["event_types"].size(), 8u);
}

TEST(Report, TwoReportsDifferOnlyInTheirTime) {
  CompleteSession s;
  SessionReport one = report_of(s.dir);
  SessionReport two = report_of(s.dir);
  // The clock may have moved between the two calls; with the times made equal, any other
  // difference shows up in the text.
  two.generated_at = one.generated_at;
  EXPECT_EQ(report_text(one), report_text(two));
}

// Later events override earlier ones; copies of payload values come out with sorted keys.
TEST(Report, SummaryRules) {
  support::testing::Tree tree;
  // Builds one log line with made-up hashes. The payload is inserted unquoted, so it must be JSON
  // itself.
  auto line = [](std::uint64_t seq, std::string_view type, std::string_view payload) {
    return R"({"seq":)" + std::to_string(seq) + R"(,"ts":"t","event_type":")" + std::string(type) +
           R"(","prev_hash":"p","event_hash":"h","payload":)" + std::string(payload) + "}";
  };
  // Event 3 adds only null, since its sidecars value is not an array; event 4 adds the three array
  // items and then the empty closure array as one item. The second process.exited replaces the
  // first whole, so exit_code 3 is gone and not merged. Event 6 has no agent_tool and event 7 no
  // object at all, which turns "first" into null.
  tree.file("s/events.jsonl",
            line(1, "session.started", R"({"agent_tool":"first"})") + "\n" +
                line(2, "process.exited", R"({"exit_code":3})") + "\n" +
                line(3, "other", R"({"sidecars":{"path":"x"},"provenance":null})") + "\n" +
                line(4, "other", R"({"sidecars":[1,"x",{"b":1,"a":2}],"nix_closure":[]})") + "\n" +
                line(5, "process.exited", R"({"z":1,"a":{"d":0,"c":0}})") + "\n" +
                line(6, "session.started", R"({"audit_session_id":"x"})") + "\n" +
                line(7, "session.started", R"("not an object")") + "\n");
  SessionReport report = report_of(tree.root / "s");
  EXPECT_EQ(json::write_compact(report.summary),
            R"({"agent_tool":null,"event_types":["session.started","process.exited","other",)"
            R"("other","process.exited","session.started","session.started"],)"
            R"("evidence_inventory":[null,1,"x",{"a":2,"b":1},[]],)"
            R"("process":{"a":{"c":0,"d":0},"z":1}})");

  // The line has no newline at its end and is still read. Without a process.exited event the
  // process stays an empty object.
  tree.file("t/events.jsonl", line(1, "session.started", R"({"agent_tool":{"y":1,"x":2}})"));
  EXPECT_EQ(json::write_compact(report_of(tree.root / "t").summary),
            R"({"agent_tool":{"x":2,"y":1},"event_types":["session.started"],)"
            R"("evidence_inventory":[],"process":{}})");
}

TEST(Report, DamagedLogGivesAnEmptySummary) {
  CompleteSession s;
  auto lines = s.lines();
  // One cut-off line empties the summary, even though the session.started line before it is
  // intact. Verification then stops at the parse error and adds no messages about missing events.
  lines[1] = "{\"seq\":";
  s.set_lines(lines);
  const SessionReport report = report_of(s.dir);
  EXPECT_EQ(json::write_compact(report.summary),
            R"({"agent_tool":null,"event_types":[],"evidence_inventory":[],"process":{}})");
  EXPECT_FALSE(report.verification.valid);
  ASSERT_EQ(report.verification.errors.size(), 1u);
  EXPECT_TRUE(report.verification.errors[0].starts_with("events.jsonl invalid: json error: "));
  EXPECT_EQ(report.limitations.size(), 7u);
}

TEST(Report, Errors) {
  auto root = generate_report_for_dir("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "invalid session dir: /");

  support::testing::Tree tree;
  // write_json does not create the parent folder.
  auto missing = zvaudit::report::write_json(tree.root / "none" / "report.json", SessionReport{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory");
}

// A write that fails part way (here at a file size limit) leaves the old report whole and no
// temporary file behind.
TEST(Report, FailedWriteKeepsTheOldReport) {
  CompleteSession s;
  const std::string before = read_text(s.report);
  // Counted before the failing write, so that a temporary file left in the folder would raise the
  // number afterwards.
  const std::size_t entries = std::distance(fs::directory_iterator(s.dir), {});
  const SessionReport report = report_of(s.dir);
  // The size limit and the signal setting apply to a whole process, so the write runs in a child
  // and the test process stays unaffected.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills a process that writes past the limit. Ignored, it lets the
    // write call fail with an error that write_json can return.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit must stay below the size of the report, or the write would succeed and the child
    // would exit with 0.
    const rlimit limit{512, 512};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code carries the result to the parent: 0 for success, 3 for an error of kind Json,
    // 4 for another kind. _exit runs no destructors or exit handlers, so the child's copy of the
    // fixture cannot clean up what the parent still checks.
    auto written = zvaudit::report::write_json(s.report, report);
    ::_exit(written ? 0 : written.error().kind == zvaudit::error::AuditError::Kind::Json ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(read_text(s.report), before);
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(s.dir), {})), entries);
}

}  // namespace
