// The command line of zvaudit: the root command and its four subcommands.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zvaudit::command_line {

inline constexpr std::uint64_t kDefaultHeartbeatMs = 5000;

enum class SummaryFormat { None, Json };
enum class ReportFormat { Text, Json };

struct RunArgs {
  std::string agent_tool;  // a label recorded in the events, never used to find a program
  std::uint64_t heartbeat_interval_ms = kDefaultHeartbeatMs;
  SummaryFormat summary_format = SummaryFormat::None;
  std::vector<std::string> command;  // the program, then its arguments, exactly as given
};

struct ReportArgs {
  std::string audit_session_id;
  ReportFormat format = ReportFormat::Text;
};

struct SessionArgs {
  std::string audit_session_id;
};

struct Run {
  RunArgs args;
};
struct Report {
  ReportArgs args;
};
struct Inspect {
  SessionArgs args;
};
struct Verify {
  SessionArgs args;
};

// In the order of the help listing.
using Command = std::variant<Run, Report, Inspect, Verify>;

// Parses the arguments after the program name. When parsing ends the run (help, version, usage
// error, no arguments) the parser has printed what it has to and the error value is the exit
// status.
std::expected<Command, int> parse(std::span<const std::string> args, std::ostream& out,
                                  std::ostream& err);

}  // namespace zvaudit::command_line
