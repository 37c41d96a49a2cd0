#include "zvaudit/commands.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "support/testing/env.hpp"
#include "support/testing/tree.hpp"
#include "zvaudit/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using zvaudit_test::write_lines;

class SessionCommands : public ::testing::Test {
 protected:
  SessionCommands() { env_.set("COMPANY_HOME", tree_.root.string()); }

  fs::path dir(const std::string& id) const { return tree_.root / "zvaudit" / "sessions" / id; }

  // A session whose log holds events of these types and payloads, chained.
  void session(const std::string& id,
               const std::vector<std::pair<std::string, json::Value>>& events) {
    auto writer = zvaudit::store::create_session(dir(id), id);
    ASSERT_TRUE(writer) << writer.error().message();
    for (const auto& [type, payload] : events) ASSERT_TRUE(writer->append(type, payload));
  }

  std::string report_text(const std::string& id) {
    std::ostringstream out;
    auto done = zvaudit::commands::report({id, zvaudit::command_line::ReportFormat::Text}, out);
    EXPECT_TRUE(done) << done.error().message();
    return out.str();
  }

  support::testing::Tree tree_;
  support::testing::ScopedEnv env_;
};

std::string missing_after_start() {
  std::string lines;
  for (const char* m : {"company.metadata.snapshot", "agent_tool.provenance.launch",
                        "process.started", "agent_tool.provenance.final"}) {
    lines += std::string("    - required event missing: ") + m + "\n";
  }
  return lines;
}

// Lines without a value are left out: no agent_tool line for a null label, no process lines
// without "process.exited", only the members that its payload has.
TEST_F(SessionCommands, TextReportLeavesOutWhatIsMissing) {
  session("a", {{"session.started", {{"agent_tool", nullptr}, {"audit_session_id", "a"}}}});
  EXPECT_EQ(report_text("a"),
            "Audit Report\n  session: a\n  valid: false\n  events: 1\n  evidence_items: 0\n"
            "  errors:\n" +
                missing_after_start() +
                "    - required event missing: process.exited\n"
                "    - required event missing: report.generated\n"
                "    - required terminal session event missing\n");

  session("b", {{"session.started", {{"agent_tool", "claude-code"}}},
                {"process.exited", {{"exit_code", nullptr}, {"pid", 7}}},
                {"session.aborted", {{"exit_code", nullptr}}}});
  EXPECT_EQ(report_text("b"),
            "Audit Report\n  session: b\n  valid: false\n  events: 3\n  agent_tool: claude-code\n"
            "  exit_code: null\n  evidence_items: 0\n  errors:\n" +
                missing_after_start() + "    - required event missing: report.generated\n");
  EXPECT_TRUE(fs::exists(dir("b") / "report.json"));
}

// Sequence numbers right-aligned in four places, wider ones as wide as they are; the label only
// when the start event carries it as text.
TEST_F(SessionCommands, InspectListsTheEvents) {
  session("s", {});
  const std::string hash(64, 'a');
  write_lines(dir("s") / "events.jsonl",
              {R"({"seq":1,"ts":"t","event_type":"session.started","prev_hash":")" + hash +
                   R"(","event_hash":")" + hash + R"(","payload":{"agent_tool":"codex"}})",
               R"({"seq":12345,"ts":"t","event_type":"heartbeat","prev_hash":")" + hash +
                   R"(","event_hash":")" + hash + R"(","payload":null})",
               R"({"seq":7,"ts":"t","event_type":"session.started","prev_hash":")" + hash +
                   R"(","event_hash":")" + hash + R"(","payload":{"agent_tool":5}})"});
  std::ostringstream out;
  ASSERT_TRUE(zvaudit::commands::inspect({"s"}, out));
  EXPECT_EQ(out.str(), "Audit Session s\n  dir: " + dir("s").string() +
                           "\n  valid: false\n  events: 3\n     1 session.started\n"
                           "       agent_tool: codex\n  12345 heartbeat\n     7 session.started\n");

  // A log that cannot be read: nothing printed, the load error returned.
  write_lines(dir("s") / "events.jsonl", {"{"});
  std::ostringstream none;
  auto failed = zvaudit::commands::inspect({"s"}, none);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("json error: ")) << failed.error().message();
  EXPECT_EQ(none.str(), "");
}

// An id that could leave the sessions folder is refused before anything is read or written.
TEST_F(SessionCommands, IdsThatAreNoFolderName) {
  for (const std::string id : {"../x", "..", "-x", ""}) {
    std::ostringstream out, err;
    auto report = zvaudit::commands::report({id, zvaudit::command_line::ReportFormat::Json}, out);
    ASSERT_FALSE(report) << id;
    EXPECT_EQ(report.error().message(), "invalid audit session id: " + id);
    EXPECT_FALSE(zvaudit::commands::verify({id}, out, err)) << id;
    EXPECT_EQ(out.str() + err.str(), "") << id;
  }
  EXPECT_FALSE(fs::exists(tree_.root / "zvaudit"));
}

}  // namespace
