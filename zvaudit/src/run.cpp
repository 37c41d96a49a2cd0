/*
 * Runs a command as a child process and records its whole life in a new session folder. Evidence
 * is gathered and logged before the spawn, supervise polls the child and logs heartbeats, and
 * finish logs the evidence and outcome afterwards and writes the report. All events pass through
 * one SessionWriter, which chains each to the hash of the one before, so the order of the append
 * calls is the order of the log. The start state must be captured before any signal disposition is
 * changed, because the child is given that state and not the current one.
 */
#include "zvaudit/run.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json_write.hpp"
#include "support/process.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"
#include "zvaudit/event_log.hpp"
#include "zvaudit/report.hpp"
#include "zvaudit/sidecar.hpp"
#include "zvaudit/store.hpp"

namespace zvaudit::run {

namespace {

namespace fs = std::filesystem;
namespace process = support::process;
using event_log::SessionWriter;
using support::json::Value;

// What this process was started with, for the agent.
std::optional<process::StartState>& start_state() {
  // Empty means not captured yet, which run tests before it takes the state itself.
  static std::optional<process::StartState> state;
  return state;
}

// SIGINT and SIGQUIT ignored for as long as this lives, as they were before afterwards.
class IgnoreInterrupts {
 public:
  // The previous dispositions are saved as the new ones are set, and the destructor puts them
  // back.
  IgnoreInterrupts() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &int_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~IgnoreInterrupts() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  // A copy would restore the saved dispositions a second time, possibly while the other object
  // should still hold them ignored.
  IgnoreInterrupts(const IgnoreInterrupts&) = delete;
  IgnoreInterrupts& operator=(const IgnoreInterrupts&) = delete;

 private:
  struct sigaction int_ {};
  struct sigaction quit_ {};
};

// An inherited "ignore" of SIGCHLD would reap children by itself and make every wait fail.
void default_sigchld() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
}

// A child ended by a signal has no exit code and is recorded as null, which keeps it apart from a
// real exit with 1.
Value exit_code_value(process::ExitStatus status) {
  const std::optional<int> code = status.exit_code();
  return code ? Value(*code) : Value(nullptr);
}

Value command_value(const std::vector<std::string>& command) {
  Value out = Value::array();
  // Command words may be any bytes, but an event with ill-formed UTF-8 cannot be hashed and its
  // append would fail. Only the record is altered; the child is spawned from the original words.
  for (const std::string& word : command) out.push_back(support::utf8::decode_lossy(word));
  return out;
}

std::expected<void, AuditError> append(SessionWriter& writer, std::string_view type,
                                       Value payload) {
  auto record = writer.append(type, std::move(payload));
  if (!record) return std::unexpected(record.error());
  return {};
}

// Provenance of the agent program, then its event.
std::expected<void, AuditError> provenance(SessionWriter& writer, const command_line::RunArgs& args,
                                           std::string_view when) {
  // With "launch" this gives agent-tool-launch.json, nix-closure-launch.txt and the event
  // agent_tool.provenance.launch. The event names must match those in verify::kMilestones. The
  // files are written first, since the event carries their hashes.
  const std::string json_name = "agent-tool-" + std::string(when) + ".json";
  const std::string text_name = "nix-closure-" + std::string(when) + ".txt";
  auto p = sidecar::executable_provenance(writer.session_dir(), json_name, text_name,
                                          args.command.front());
  if (!p) return std::unexpected(p.error());
  return append(writer, "agent_tool.provenance." + std::string(when),
                Value{{"agent_tool", args.agent_tool},
                      {"nix_closure", sidecar::to_json(p->closure)},
                      {"provenance", sidecar::to_json(p->record)}});
}

// Records the start of the child, then watches it until it exits, with a heartbeat after
// every sleep.
std::expected<process::ExitStatus, AuditError> supervise(SessionWriter& writer,
                                                         process::Child& child,
                                                         const support::time::Stopwatch& clock,
                                                         const command_line::RunArgs& args) {
  const auto pid = static_cast<std::uint64_t>(child.pid());
  if (auto started = append(writer, "process.started",
                            Value{{"command", command_value(args.command)}, {"pid", pid}});
      !started) {
    return std::unexpected(started.error());
  }
  // An interval of 0 becomes 1 ms, so that the loop below still sleeps between polls.
  const std::uint64_t sleep = std::max<std::uint64_t>(args.heartbeat_interval_ms, 1);
  // The exit is noticed at the first poll after it, up to about one interval late. With an
  // interval of 1000 and a child that ends after 2300 ms, the polls near 0, 1000 and 2000 find it
  // running and the one near 3000 finds it ended, after three heartbeats. A child already gone at
  // the first poll leaves none.
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) return std::unexpected(AuditError::io(polled.error().system));
    if (*polled) return **polled;
    support::time::sleep_ms(sleep);
    if (auto beat =
            append(writer, "heartbeat", Value{{"elapsed_ms", clock.elapsed_ms()}, {"pid", pid}});
        !beat) {
      return std::unexpected(beat.error());
    }
  }
}

std::expected<void, AuditError> write_report(const fs::path& dir) {
  // The log is read again from disk, so the report covers exactly the events appended before this
  // call.
  auto report = report::generate_report_for_dir(dir);
  if (!report) return std::unexpected(report.error());
  return report::write_json(dir / store::kReportFile, *report);
}

// Everything after the child has ended.
std::expected<int, AuditError> finish(SessionWriter& writer, const command_line::RunArgs& args,
                                      const process::Child& child, process::ExitStatus status,
                                      const support::time::Stopwatch& clock, std::ostream& out) {
  const fs::path& dir = writer.session_dir();
  const auto pid = static_cast<std::uint64_t>(child.pid());
  // The program is looked up and hashed again now that the agent has ended, so a change made
  // during the run shows as a difference from the launch record.
  if (auto done = provenance(writer, args, "final"); !done) return std::unexpected(done.error());
  if (auto done = append(writer, "process.exited",
                         Value{{"duration_ms", clock.elapsed_ms()},
                               {"exit_code", exit_code_value(status)},
                               {"pid", pid},
                               {"success", status.success()}});
      !done) {
    return std::unexpected(done.error());
  }
  // An exit with 3 is logged as session.aborted with exit_code 3, and run returns 3. An end by
  // signal is also session.aborted, with null, and run returns 1.
  if (auto done = append(writer, status.success() ? "session.completed" : "session.aborted",
                         Value{{"exit_code", exit_code_value(status)}});
      !done) {
    return std::unexpected(done.error());
  }
  // This first report is made while report.generated, itself a milestone, is not yet in the log.
  // The event may be recorded only once a report exists, hence the second pass below.
  if (auto done = write_report(dir); !done) return std::unexpected(done.error());
  if (auto done = append(writer, "report.generated",
                         Value{{"path", store::display_text(dir / store::kReportFile)}});
      !done) {
    return std::unexpected(done.error());
  }
  // Once more, so that the report on disk covers its own event.
  if (auto done = write_report(dir); !done) return std::unexpected(done.error());

  if (args.summary_format == command_line::SummaryFormat::Json) {
    auto id = store::audit_session_id_from_dir(dir);
    if (!id) return std::unexpected(id.error());
    // A folder path that is not UTF-8 is shown with U+FFFD in place of what is not.
    const Value summary{{"audit_session_id", *id},
                        {"exit_code", exit_code_value(status)},
                        {"session_dir", store::display_text(dir)}};
    out << support::json::write_pretty(summary) << "\n";
  }
  return status.exit_code().value_or(1);
}

}  // namespace

void keep_start_state() {
  // A later call replaces the earlier capture, so none may follow a change of signal dispositions.
  start_state() = process::StartState::capture();
}

std::expected<int, AuditError> run(const command_line::RunArgs& args, std::ostream& out,
                                   std::ostream& err) {
  if (!start_state()) keep_start_state();
  // Comes after the capture, so the agent still receives the SIGCHLD disposition this process was
  // handed.
  default_sigchld();
  // Checked before anything is created, so an empty command leaves no session folder; provenance
  // also relies on a first word being there.
  if (args.command.empty())
    return std::unexpected(AuditError::plain("command is required after --"));
  auto id = store::new_session_id();
  if (!id) return std::unexpected(id.error());
  auto root = store::session_root();
  if (!root) return std::unexpected(root.error());
  auto writer = store::create_session(*root / "sessions" / *id, *id);
  if (!writer) return std::unexpected(writer.error());
  if (auto done = append(*writer, "session.started",
                         Value{{"agent_tool", args.agent_tool}, {"audit_session_id", *id}});
      !done) {
    return std::unexpected(done.error());
  }

  // The snapshots share one event, appended after the last of them; an error midway leaves the
  // files already written without an event that names them.
  Value sidecars = Value::array();
  for (const sidecar::CompanySnapshot& snapshot : sidecar::kCompanySnapshots) {
    auto evidence =
        sidecar::run_company_json_sidecar(writer->session_dir(), snapshot.file, snapshot.args);
    if (!evidence) return std::unexpected(evidence.error());
    sidecars.push_back(sidecar::to_json(*evidence));
  }
  if (auto done =
          append(*writer, "company.metadata.snapshot", Value{{"sidecars", std::move(sidecars)}});
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = provenance(*writer, args, "launch"); !done) return std::unexpected(done.error());

  // Ignored from before the start, so that no interrupt can fall between the start and this.
  std::optional<IgnoreInterrupts> interrupts(std::in_place);
  // The agent writes to the same descriptors, so text still buffered here would otherwise appear
  // after its output.
  out.flush();
  err.flush();
  // Ignored signals stay ignored across an exec, so without the captured state the agent would
  // inherit the ignored SIGINT and SIGQUIT set just above.
  auto child = process::spawn(args.command, {.in = process::Input::Inherit,
                                             .out = process::Output::Inherit,
                                             .err = process::Output::Inherit,
                                             .inherit = &*start_state()});
  if (!child) return std::unexpected(AuditError::io(child.error().system));
  // Started after the spawn, so elapsed times leave out the snapshots and the launch provenance.
  const support::time::Stopwatch clock;

  // Whatever goes wrong while the agent runs, it is waited for.
  auto status = [&]() -> std::expected<process::ExitStatus, AuditError> {
    // An exception, such as a failed allocation, becomes an error value here; if it escaped, run
    // would be left without waiting for the child.
    try {
      return supervise(*writer, *child, clock, args);
    } catch (const std::exception& e) {
      return std::unexpected(AuditError::plain(e.what()));
    }
  }();
  if (!status) {
    // Printed before the wait, which may last as long as the agent does. Interrupts stay ignored
    // until the return, and finish is not called, so the log gets no exit event.
    err << "error: " << status.error().message() << "\n";
    err.flush();
    (void)child->wait();
    return 1;
  }
  // Ended before the final evidence is gathered, so an interrupt during that work acts on this
  // process as it did before the run.
  interrupts.reset();
  return finish(*writer, args, *child, *status, clock, out);
}

}  // namespace zvaudit::run
