/*
 * Checks how a list of words becomes either a command or an exit status. The tests go through the
 * local parse helper, which gives the parser throwaway streams, so they see the returned command
 * or status but not the printed text. Accepted lines are checked through the variant alternative
 * and its args, and lines that end in the parse itself are checked by their status.
 */
#include "zvaudit/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace zvaudit::command_line;
using Words = std::vector<std::string>;

std::expected<Command, int> parse(const Words& args) {
  std::ostringstream out, err;
  // The qualified name is needed: an unqualified call would find this one-argument helper, which
  // hides the parser's function.
  return zvaudit::command_line::parse(args, out, err);
}

// Options of run come before the command; from its first word on, every word is the command's.
TEST(AuditCommandLine, RunArguments) {
  struct Case {
    Words args;
    RunArgs want;
  };
  // The first "--" after the options is dropped and a later one is kept, as the second case shows.
  // Without the option the interval is 5000, while 0 and the largest 64-bit value are accepted. An
  // empty label counts as given.
  const std::vector<Case> cases = {
      {{"run", "--agent-tool", "codex", "codex", "exec", "--json"},
       {"codex", 5000, SummaryFormat::None, {"codex", "exec", "--json"}}},
      {{"run", "--summary-format", "json", "--heartbeat-interval-ms", "0", "--agent-tool=c", "--",
        "-x", "--agent-tool", "y", "--"},
       {"c", 0, SummaryFormat::Json, {"-x", "--agent-tool", "y", "--"}}},
      {{"run", "--agent-tool", "gemini-cli", "--heartbeat-interval-ms=18446744073709551615", "a",
        "--summary-format", "json", "--heartbeat-interval-ms="},
       {"gemini-cli",
        UINT64_MAX,
        SummaryFormat::None,
        {"a", "--summary-format", "json", "--heartbeat-interval-ms="}}},
      {{"run", "--agent-tool", "", "report", "help", "-h", "--version"},
       {"", 5000, SummaryFormat::None, {"report", "help", "-h", "--version"}}},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    ASSERT_TRUE(command) << c.args.back();
    // Written in full because testing::Test has a member function named Run, which would hide the
    // type inside a test body.
    const RunArgs* run = &std::get<zvaudit::command_line::Run>(*command).args;
    EXPECT_EQ(run->agent_tool, c.want.agent_tool);
    EXPECT_EQ(run->heartbeat_interval_ms, c.want.heartbeat_interval_ms);
    EXPECT_EQ(run->summary_format, c.want.summary_format);
    EXPECT_EQ(run->command, c.want.command);
  }
}

TEST(AuditCommandLine, SessionCommands) {
  auto report = parse({"report", "0189d4c2-7b1e-7cde-9a12-3456789abcde"});
  ASSERT_TRUE(report);
  EXPECT_EQ(std::get<Report>(*report).args.audit_session_id,
            "0189d4c2-7b1e-7cde-9a12-3456789abcde");
  EXPECT_EQ(std::get<Report>(*report).args.format, ReportFormat::Text);
  // The option may also follow the id. An id as short as "x" passes, so its form is not checked at
  // this stage.
  report = parse({"report", "x", "--format", "json"});
  ASSERT_TRUE(report);
  EXPECT_EQ(std::get<Report>(*report).args.format, ReportFormat::Json);
  auto inspect = parse({"inspect", "x"});
  ASSERT_TRUE(inspect);
  EXPECT_EQ(std::get<Inspect>(*inspect).args.audit_session_id, "x");
  auto verify = parse({"verify", "y"});
  ASSERT_TRUE(verify);
  EXPECT_EQ(std::get<Verify>(*verify).args.audit_session_id, "y");
}

TEST(AuditCommandLine, EndsOfTheParse) {
  // Help and version end with 0, usage errors with 2. Format names are case-sensitive, so JSON is
  // refused where json is accepted.
  const std::vector<std::pair<Words, int>> cases = {
      {{}, 2},
      {{"--help"}, 0},
      {{"-V"}, 0},
      {{"help", "run"}, 0},
      {{"run", "codex"}, 2},
      {{"run", "--agent-tool", "codex"}, 2},
      {{"run", "--agent-tool", "codex", "--summary-format", "JSON", "a"}, 2},
      {{"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "-5", "a"}, 2},
      {{"run", "--agent-tool", "codex", "--agent-tool", "x", "a"}, 2},
      {{"report", "--format", "yaml", "x"}, 2},
      {{"inspect"}, 2},
  };
  for (const auto& [args, status] : cases) {
    auto command = parse(args);
    ASSERT_FALSE(command) << (args.empty() ? "" : args.back());
    EXPECT_EQ(command.error(), status) << (args.empty() ? "" : args.back());
  }
}

}  // namespace
