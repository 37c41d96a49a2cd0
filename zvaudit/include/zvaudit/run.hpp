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
//
// The agent starts with what this process was started with (see keep_start_state): its signal
// dispositions, its signal mask and the descriptors it was handed, and no other descriptor.
// The evidence programs start clean.
std::expected<int, AuditError> run(const command_line::RunArgs& args, std::ostream& out,
                                   std::ostream& err);

// Takes the state that the agent is to start with (support::process::StartState). The program's
// main calls it before anything else; a run without it takes the state when it begins.
void keep_start_state();

}  // namespace zvaudit::run
