// The audited run: a new session, the evidence before the agent starts, the agent supervised
// until it exits with a heartbeat per interval, the evidence after it, how it ended, and the
// report.
#pragma once

#include <expected>
#include <ostream>

#include "zvaudit/command_line.hpp"
#include "zvaudit/error.hpp"

namespace zvaudit::run {

using error::AuditError;

// Runs the session and returns the exit code of the audit process: the agent's own, or 1 when
// a signal ended it. An error before the agent started, or after it ended, is returned; nothing
// written before it is undone. An error while the agent runs is printed on `err` as "error: {}",
// then the agent is waited for (it is not signalled) and the result is 1: no agent runs on
// unrecorded behind an audit that has ended.
//
// While the agent runs, SIGINT and SIGQUIT are ignored here: the terminal sends them to the
// whole group, the agent ends on them and its end is recorded.
std::expected<int, AuditError> run(const command_line::RunArgs& args, std::ostream& out,
                                   std::ostream& err);

}  // namespace zvaudit::run
