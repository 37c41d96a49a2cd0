/*
 * Describes the command line to the parser and turns the parsed words into one `Command`. Options
 * and positionals are bound to fields of local objects, one per subcommand, and the object of the
 * chosen subcommand is moved out after a successful parse. A parse that ends early gives an exit
 * status in place of a command.
 */
#include "zvaudit/command_line.hpp"

#include "support/cli.hpp"

namespace zvaudit::command_line {

using support::cli::Arg;

std::expected<Command, int> parse(std::span<const std::string> args, std::ostream& out,
                                  std::ostream& err) {
  // The parser is bound to fields of these four objects, so they must outlive the parse. A field
  // whose option is not given keeps the value it has here.
  Run run;
  Report report;
  Inspect inspect;
  Verify verify;

  support::cli::Parser parser("zvaudit", "Local AI agent audit evidence CLI");
  parser.version("0.1.0");
  auto& root = parser.root();

  // The handle is kept because `chosen()` is asked of it after the parse.
  auto run_cmd =
      root.subcommand("run", "Run a long-lived agent process under a local audit session");
  run_cmd
      .value("--agent-tool", run.args.agent_tool,
             {"AGENT_TOOL", "Agent tool identity, for example codex, claude-code, or gemini-cli",
              true})
      .unsigned_value(
          "--heartbeat-interval-ms", run.args.heartbeat_interval_ms,
          {"HEARTBEAT_INTERVAL_MS", "Heartbeat interval while the child process is running"})
      .choice("--summary-format", run.args.summary_format,
              {{"none", SummaryFormat::None}, {"json", SummaryFormat::Json}},
              {"SUMMARY_FORMAT", "Print a machine-readable summary after the child exits"})
      // The command's words may be any bytes: they are handed to the program unchanged.
      .trailing("COMMAND", run.args.command,
                {"COMMAND", "Command to execute after --", true, false, true});

  auto report_cmd =
      root.subcommand("report", "Generate or print a deliverable report for an audit session");
  report_cmd
      .positional("AUDIT_SESSION_ID", report.args.audit_session_id,
                  {"AUDIT_SESSION_ID", "", true, false, true})
      .choice("--format", report.args.format,
              {{"text", ReportFormat::Text}, {"json", ReportFormat::Json}}, {"FORMAT"});

  auto inspect_cmd =
      root.subcommand("inspect", "Inspect a session evidence packet for engineering/debug use");
  inspect_cmd.positional("AUDIT_SESSION_ID", inspect.args.audit_session_id,
                         {"AUDIT_SESSION_ID", "", true, false, true});

  auto verify_cmd =
      root.subcommand("verify", "Verify a session evidence packet and its hash chain");
  verify_cmd.positional("AUDIT_SESSION_ID", verify.args.audit_session_id,
                        {"AUDIT_SESSION_ID", "", true, false, true});

  // Whatever status the parser gives, even 0, goes back in the error slot, so the caller ends with
  // it and runs no command.
  if (auto status = parser.parse(args, out, err)) return std::unexpected(*status);

  // The object may be moved from only now, when the parser has finished writing to its fields.
  if (run_cmd.chosen()) return Command{std::move(run)};
  if (report_cmd.chosen()) return Command{std::move(report)};
  if (inspect_cmd.chosen()) return Command{std::move(inspect)};
  if (verify_cmd.chosen()) return Command{std::move(verify)};
  // The parser requires a subcommand; this is not reached.
  err << "error: a subcommand is required\n";
  return std::unexpected(2);
}

}  // namespace zvaudit::command_line
