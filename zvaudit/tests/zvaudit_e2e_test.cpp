// The zvaudit program run as a user runs it: audited runs of stand-in agents with a stand-in
// `company` and the real nix-store, the session commands on what each run wrote, the command
// line and its statuses.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit_home.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "tamper_cases.hpp"
#include "zvaudit/sidecar.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using zvaudit::event_log::EventRecord;
using zvaudit_test::AuditHome;
using zvaudit_test::events_of;
using zvaudit_test::id_of;
using zvaudit_test::Ran;
using zvaudit_test::read_text;
using zvaudit_test::RunOptions;
using zvaudit_test::SessionFolder;
using zvaudit_test::types_of;

using Words = std::vector<std::string>;

// A stand-in agent: answers "--version", otherwise prints each of its words and exits with the
// first one, or ends by SIGTERM when that is "kill".
constexpr std::string_view kAgent =
    "if [ \"$1\" = --version ]; then echo 'stand-in agent 1.0'; exit 0; fi\n"
    "for word in \"$@\"; do echo \"word: $word\"; done\n"
    "if [ \"$1\" = kill ]; then kill -TERM $$; fi\n"
    "exit \"$1\"\n";

// The order matters: the snapshot event lists its evidence in this order, and the payload is
// compared as an array.
const Words kSnapshotFiles = {"company-principal-show.json", "company-principal-validate.json",
                              "company-governance-packages.json", "company-node-info.json",
                              "company-governance-rollback.json"};

// Polls every 10 ms, up to 2000 times, which is at least 20 seconds. It returns false on running
// out and fails no test itself, so callers have to check the result.
bool wait_for(const std::function<bool()>& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The exit code goes in as bare JSON text, "3" or "null", without quotes. Doubled braces are how
// fmt writes a single one.
std::string summary_json(const SessionFolder& s, std::string_view exit_code) {
  return fmt::format(
      "{{\n  \"audit_session_id\": \"{}\",\n  \"exit_code\": {},\n  \"session_dir\": \"{}\"\n}}\n",
      id_of(s), exit_code, s.dir.string());
}

// The description of an evidence file as it lies on disk.
json::Value evidence(const SessionFolder& s, const std::string& name) {
  // Size and digest are taken from the file itself, so comparing this with an event's payload
  // shows that the event describes what was really stored.
  const fs::path file = s.dir / "sidecars" / name;
  return json::Value{{"bytes", fs::file_size(file)},
                     {"name", name},
                     {"path", "sidecars/" + name},
                     {"sha256", *zvaudit::sidecar::sha256_file(file)}};
}

// Returns a pointer into the caller's vector, valid only as long as that vector is neither changed
// nor destroyed, and null when no event has the type. Tests that use the result directly need to
// know first that the event is there.
const EventRecord* last_of(const std::vector<EventRecord>& events, std::string_view type) {
  const EventRecord* found = nullptr;
  for (const EventRecord& e : events) {
    if (e.event_type == type) found = &e;
  }
  return found;
}

// How many heartbeats a run has depends on timing, so the sequence of types is compared without
// them.
Words without_heartbeats(const Words& types) {
  Words out;
  for (const std::string& t : types) {
    if (t != "heartbeat") out.push_back(t);
  }
  return out;
}

// The terminal event comes before report.generated, as the report is made last.
Words complete_types(std::string_view terminal) {
  return {"session.started",
          "company.metadata.snapshot",
          "agent_tool.provenance.launch",
          "process.started",
          "agent_tool.provenance.final",
          "process.exited",
          std::string(terminal),
          "report.generated"};
}

// What the session commands must say of a session.
struct Expected {
  // Given without indentation or the "- " in front, which differ between verify and report.
  Words findings;         // of verification, in order; none for a valid session
  std::string exit_code;  // as the text report shows it; empty when the process never exited
  // Five `company` snapshots, plus a provenance file and a closure list at launch and again at the
  // end. A run that never started its agent has only the first seven.
  std::size_t evidence_items = 9;
};

// verify, inspect and report in both forms on a session made by `zvaudit run --agent-tool codex`.
void expect_session_commands(const AuditHome& h, const SessionFolder& s, const Expected& want) {
  // The log is read once, before any command runs. The event counts that inspect and the text
  // report print are compared with this reading, so verify and inspect must not add to the log.
  const std::string id = id_of(s);
  const std::vector<EventRecord> events = events_of(s);
  const bool valid = want.findings.empty();

  Ran verify = h.zvaudit({"verify", id});
  if (valid) {
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out, "valid " + id + "\n");
    EXPECT_EQ(verify.err, "");
  } else {
    std::string err = "invalid " + id + "\n";
    // An invalid session is reported entirely on standard error, with standard output left empty;
    // for a valid one it is the other way round.
    for (const std::string& f : want.findings) err += "  - " + f + "\n";
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(verify.err, err + "error: invalid audit session\n");
  }

  std::string inspect = fmt::format("Audit Session {}\n  dir: {}\n  valid: {}\n  events: {}\n", id,
                                    s.dir.string(), valid, events.size());
  for (const EventRecord& e : events) {
    // The number is set right-aligned in four columns, so seq 1 appears as "     1
    // session.started" with the two leading spaces.
    inspect += fmt::format("  {:4} {}\n", e.seq, e.event_type);
    if (e.event_type == "session.started") inspect += "       agent_tool: codex\n";
  }
  Ran ran = h.zvaudit({"inspect", id});
  // inspect and report succeed on an invalid session as well and show its state in the text; among
  // these commands only verify turns it into status 1.
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, inspect);
  EXPECT_EQ(ran.err, "");

  std::string text = fmt::format("Audit Report\n  session: {}\n  valid: {}\n  events: {}\n", id,
                                 valid, events.size());
  text += "  agent_tool: codex\n";
  // The exit code and duration lines depend on process.exited. A process ended by a signal has
  // that event and shows "null", while one that never started leaves both lines out.
  if (!want.exit_code.empty()) {
    const EventRecord* exited = last_of(events, "process.exited");
    ASSERT_NE(exited, nullptr);
    text += fmt::format("  exit_code: {}\n  duration_ms: {}\n", want.exit_code,
                        exited->payload["duration_ms"].get<std::uint64_t>());
  }
  text += fmt::format("  evidence_items: {}\n", want.evidence_items);
  if (!valid) {
    text += "  errors:\n";
    for (const std::string& f : want.findings) text += "    - " + f + "\n";
  }
  ran = h.zvaudit({"report", id});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, text);
  EXPECT_EQ(ran.err, "");

  // Prints the same bytes that the command leaves in report.json, so this call replaces the report
  // the run wrote.
  ran = h.zvaudit({"report", "--format", "json", id});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, read_text(s.dir / "report.json"));
  EXPECT_TRUE(
      ran.out.starts_with("{\n  \"schema_version\": \"audit.phase0.report.v1\",\n  "
                          "\"audit_session_id\": \"" +
                          id + "\",\n"))
      << ran.out;
}

// The report text without its time of generation.
std::string timeless(const std::string& report) {
  // Removes the whole line, from its two leading spaces through its newline, so that two reports
  // made at different times can be compared. Text without such a line comes back unchanged.
  const std::size_t at = report.find("  \"generated_at\": ");
  if (at == std::string::npos) return report;
  return report.substr(0, at) + report.substr(report.find('\n', at) + 1);
}

// ---- the audited run ------------------------------------------------------------------------

// The stand-in agent added to the Nix store, or nothing where that cannot be done.
std::optional<std::string> store_agent(const AuditHome& h) {
  // Adding to the store is tried only as root. This and a failing nix-store both end in nullopt,
  // which makes the caller skip its test.
  if (::geteuid() != 0) return std::nullopt;
  // The same name and content every time: the same store path, added once.
  const fs::path file = zvaudit_test::script(h.tree, "zvaudit-e2e-agent", kAgent);
  const Words add = {"/usr/bin/nix-store", "--add", file.string()};
  auto added = support::process::run(add);
  if (!added || !added->status.success()) return std::nullopt;
  // nix-store ends the path with a newline, which would spoil its later use as a link target and
  // in comparisons.
  return std::string(support::utf8::trim_white_space(added->out));
}

TEST(ZvauditRun, CompleteRunWithItsSummaryEventsAndEvidence) {
  AuditHome h;
  const std::optional<std::string> store_path = store_agent(h);
  if (!store_path) GTEST_SKIP() << "needs root and nix-store (Debian package nix-bin)";
  // The label names another tool than the program, which is reached through a link.
  h.tree.link("bin/agent", *store_path);
  const std::string agent = (h.bin / "agent").string();
  // The first word is the agent's exit code. The others look like options, a separator and an
  // empty value; the agent must get them unchanged, and zvaudit must not take them for its own.
  const Words command = {agent, "0", "-x", "--", "--y=", "exec"};
  Words args = {"run", "--agent-tool",     "codex", "--heartbeat-interval-ms",
                "100", "--summary-format", "json"};
  args.insert(args.end(), command.begin(), command.end());
  // The label and the interval come before the program's path; whatever follows that path belongs
  // to the agent.
  Ran ran = h.zvaudit(args);
  const SessionFolder s = h.only_session();
  const std::string id = id_of(s);

  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  // The agent's own output first, on the shared stream, then the summary.
  EXPECT_EQ(ran.out,
            "word: 0\nword: -x\nword: --\nword: --y=\nword: exec\n" + summary_json(s, "0"));
  // 32 hex digits and four dashes. Index 14 opens the third group, after 8 + 1 + 4 + 1 characters,
  // and holds the version digit.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '7');

  const std::vector<EventRecord> events = events_of(s);
  // An ASSERT, because the lookups below use the result of last_of without a null check. Once this
  // holds, each type they ask for is present.
  ASSERT_EQ(without_heartbeats(types_of(events)), complete_types("session.completed"));
  // The pid cannot be known beforehand. It is taken from the first event that has it, and the
  // heartbeats and the exit event must then agree with it.
  const json::Value pid = last_of(events, "process.started")->payload["pid"];
  json::Value snapshots = json::Value::array();
  for (const std::string& name : kSnapshotFiles) snapshots.push_back(evidence(s, name));
  // Launch and final provenance have the same shape and differ only in the suffix of their file
  // names.
  auto provenance = [&](const char* when) {
    return json::Value{
        {"agent_tool", "codex"},
        {"nix_closure", evidence(s, fmt::format("nix-closure-{}.txt", when))},
        {"provenance", evidence(s, fmt::format("agent-tool-{}.json", when))},
    };
  };
  json::Value command_value = json::Value::array();
  for (const std::string& word : command) command_value.push_back(word);
  const std::vector<std::pair<std::string, json::Value>> payloads = {
      {"session.started", {{"agent_tool", "codex"}, {"audit_session_id", id}}},
      {"company.metadata.snapshot", {{"sidecars", snapshots}}},
      {"agent_tool.provenance.launch", provenance("launch")},
      {"process.started", {{"command", command_value}, {"pid", pid}}},
      {"agent_tool.provenance.final", provenance("final")},
      {"session.completed", {{"exit_code", 0}}},
      {"report.generated", {{"path", (s.dir / "report.json").string()}}},
  };
  // Compares whole payloads, so an additional or missing field fails as much as a wrong value.
  for (const auto& [type, payload] : payloads) {
    EXPECT_EQ(last_of(events, type)->payload, payload) << type;
  }
  // The duration cannot be foreseen, so this payload is checked field by field; the size of 4 then
  // rules out any other field.
  const json::Value& exited = last_of(events, "process.exited")->payload;
  EXPECT_EQ(exited["exit_code"], 0);
  EXPECT_EQ(exited["pid"], pid);
  EXPECT_EQ(exited["success"], true);
  EXPECT_TRUE(exited["duration_ms"].is_number_unsigned());
  EXPECT_EQ(exited.size(), 4u);
  for (const EventRecord& e : events) {
    if (e.event_type != "heartbeat") continue;
    EXPECT_EQ(e.payload["pid"], pid);
    // The exit event is written after the last heartbeat, so no heartbeat may claim more time than
    // the whole process took.
    EXPECT_LE(e.payload["elapsed_ms"].get<std::uint64_t>(),
              exited["duration_ms"].get<std::uint64_t>());
  }

  // The evidence files, and nothing else.
  std::set<std::string> files;
  // Compares the full set of names, so a leftover file in the folder fails the test just as a
  // missing one does.
  for (const auto& entry : fs::directory_iterator(s.dir / "sidecars")) {
    files.insert(entry.path().filename().string());
  }
  std::set<std::string> want_files(kSnapshotFiles.begin(), kSnapshotFiles.end());
  want_files.insert({"agent-tool-launch.json", "nix-closure-launch.txt", "agent-tool-final.json",
                     "nix-closure-final.txt"});
  EXPECT_EQ(files, want_files);
  EXPECT_EQ(read_text(s.dir / "sidecars" / "company-governance-rollback.json"),
            "{\"args\":\"rollback show governance --format json\"}\n");
  // The path stays as it was given, through the link, while the real path and the digest belong to
  // the link's target. The newline that the agent's echo adds after its version is not in the
  // record.
  const std::string record = fmt::format(
      "{{\n  \"binary_path\": \"{}\",\n  \"binary_realpath\": \"{}\",\n  \"binary_sha256\": "
      "\"{}\",\n  \"version\": {{\n    \"status\": 0,\n    \"stderr\": \"\",\n    \"stdout\": "
      "\"stand-in agent 1.0\"\n  }}\n}}\n",
      agent, *store_path, *zvaudit::sidecar::sha256_file(*store_path));
  // The agent does not change during the run, so both records must be identical.
  for (const char* when : {"launch", "final"}) {
    EXPECT_EQ(read_text(s.dir / "sidecars" / fmt::format("agent-tool-{}.json", when)), record);
    // A script refers to nothing else in the store.
    EXPECT_EQ(read_text(s.dir / "sidecars" / fmt::format("nix-closure-{}.txt", when)),
              *store_path + "\n");
  }

  // Start and end are checked separately because the creation time between them is not known.
  EXPECT_TRUE(read_text(s.dir / "manifest.json")
                  .starts_with("{\n  \"schema_version\": \"audit.phase0.v1\",\n  "
                               "\"audit_session_id\": \"" +
                               id + "\",\n  \"created_at\": \""));
  EXPECT_TRUE(read_text(s.dir / "manifest.json")
                  .ends_with(fmt::format("\",\n  \"session_dir\": \"{}\",\n  \"events_path\": "
                                         "\"{}/events.jsonl\"\n}}\n",
                                         s.dir.string(), s.dir.string())));

  // The report the run left covers its own event: the report command, on the same log, writes
  // the same document but for its time.
  const std::string left = read_text(s.dir / "report.json");
  EXPECT_NE(left.find("\"report.generated\""), std::string::npos);
  // Runs the report command, which writes report.json anew. That is why the run's own report was
  // read into `left` before this.
  expect_session_commands(h, s, {{}, "0", 9});
  EXPECT_EQ(timeless(read_text(s.dir / "report.json")), timeless(left));
}

// The agent's exit code is the audit's; a signal makes it 1, and null in the session.
TEST(ZvauditRun, ExitCodesPassThrough) {
  // `status` is what the audit itself exits with, and `exit_code` is the JSON text recorded for
  // the agent. They differ when a signal ends it: 1 against null.
  struct Case {
    std::string word;
    int status;
    std::string exit_code;
    std::string terminal;
  };
  const std::vector<Case> cases = {
      {"0", 0, "0", "session.completed"},
      {"3", 3, "3", "session.aborted"},
      {"kill", 1, "null", "session.aborted"},
  };
  // A home of its own for each case, since only_session expects to find a single session.
  for (const Case& c : cases) {
    AuditHome h;
    h.program("agent", kAgent);
    Ran ran = h.zvaudit({"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "50",
                         "--summary-format", "json", "agent", c.word});
    const SessionFolder s = h.only_session();
    EXPECT_EQ(ran.status, c.status) << c.word;
    EXPECT_EQ(ran.err, "") << c.word;
    EXPECT_EQ(ran.out, "word: " + c.word + "\n" + summary_json(s, c.exit_code));
    const std::vector<EventRecord> events = events_of(s);
    ASSERT_EQ(without_heartbeats(types_of(events)), complete_types(c.terminal)) << c.word;
    // Turns the expected text into the value the events carry: "null" into JSON null, "3" into the
    // number 3.
    const json::Value exit_code =
        c.exit_code == "null" ? json::Value(nullptr) : json::Value(std::stoi(c.exit_code));
    EXPECT_EQ(last_of(events, c.terminal)->payload, json::Value({{"exit_code", exit_code}}));
    const json::Value& exited = last_of(events, "process.exited")->payload;
    EXPECT_EQ(exited["exit_code"], exit_code);
    // Only exit code 0 counts as success, so both 3 and the end by a signal must give false.
    EXPECT_EQ(exited["success"], c.status == 0);
    expect_session_commands(h, s, {{}, c.exit_code, 9});
  }
}

TEST(ZvauditRun, HeartbeatsFollowEverySleep) {
  AuditHome h;
  // The version query is answered at once, so only the audited start of the agent takes the
  // second.
  h.program("agent", "[ \"$1\" = --version ] && exit 0\nsleep 1\n");
  Ran ran = h.zvaudit({"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "400", "agent"});
  EXPECT_EQ(ran.status, 0);
  const SessionFolder s = h.only_session();
  const std::vector<EventRecord> events = events_of(s);
  // Checks at about 0, 400, 800 and 1200 ms; the third heartbeat comes after the agent ended,
  // and the fourth check sees it.
  Words types = types_of(events);
  // Eight events of a complete run and three heartbeats, which sit at indexes 4 to 6, right after
  // process.started.
  ASSERT_EQ(types.size(), 11u);
  EXPECT_EQ(Words(types.begin() + 4, types.begin() + 7), Words(3, "heartbeat"));
  const json::Value pid = events[3].payload["pid"];
  for (std::size_t i = 4; i < 7; ++i) {
    EXPECT_EQ(events[i].payload["pid"], pid);
    // Each heartbeat has a window one interval wide: the first lies in 400 to 799 ms, the second
    // in 800 to 1199, the third in 1200 to 1599. A heartbeat may thus come late by less than one
    // interval.
    EXPECT_GE(events[i].payload["elapsed_ms"].get<std::uint64_t>(), 400 * (i - 3));
    EXPECT_LT(events[i].payload["elapsed_ms"].get<std::uint64_t>(), 400 * (i - 2));
  }
  // The duration runs until the audit notices the end, not until the agent ends. The agent sleeps
  // for one second, yet the last heartbeat is at 1200 ms or later, and the duration must not be
  // below it.
  EXPECT_GE(last_of(events, "process.exited")->payload["duration_ms"].get<std::uint64_t>(),
            events[6].payload["elapsed_ms"].get<std::uint64_t>());
  expect_session_commands(h, s, {{}, "0", 9});
}

// An interval of 0 sleeps 1 ms: every heartbeat takes at least a millisecond.
TEST(ZvauditRun, HeartbeatIntervalZeroIsOneMillisecond) {
  AuditHome h;
  h.program("agent", "[ \"$1\" = --version ] && exit 0\nsleep 0.3\n");
  Ran ran = h.zvaudit({"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "0", "agent"});
  EXPECT_EQ(ran.status, 0);
  const std::vector<EventRecord> events = events_of(h.only_session());
  std::uint64_t beats = 0;
  // The comparison counts as 1 or 0, so this adds up the heartbeats.
  for (const EventRecord& e : events) beats += e.event_type == "heartbeat";
  const std::uint64_t duration =
      last_of(events, "process.exited")->payload["duration_ms"].get<std::uint64_t>();
  // Ten is a loose lower bound for 300 ms, to allow for a slow machine. The upper bound is the
  // real rule: with a sleep of at least 1 ms before each heartbeat, there cannot be more of them
  // than milliseconds.
  EXPECT_GE(beats, 10u);
  EXPECT_LE(beats, duration);
}

// Intervals that a narrowing would turn into a short one or none: the first sleep lasts.
TEST(ZvauditRun, AHugeHeartbeatIntervalSleeps) {
  // The first value is 2^64 - 1, which read as a signed 64-bit number is -1. The second is 2^32,
  // whose low 32 bits are all zero. Either slip would end the sleep at once and fill the log with
  // heartbeats.
  for (const char* interval : {"18446744073709551615", "4294967296"}) {
    AuditHome h;
    h.program("agent", "[ \"$1\" = --version ] && exit 0\nsleep 2\n");
    std::size_t lines = 0;
    RunOptions options;
    // Runs beside the audit and gets its pid. The audit would sleep far beyond the agent's end,
    // 2^32 ms being more than 49 days, so this callback has to end it.
    options.while_running = [&](pid_t pid) {
      EXPECT_TRUE(wait_for([&] {
        // The session's folder comes before its log.
        const auto ids = h.session_ids();
        // Checked before ids[0] is used, as the folder may not have been created yet.
        if (ids.size() != 1) return false;
        const SessionFolder session{h.sessions / ids[0]};
        return fs::exists(session.events()) && session.lines().size() >= 4;
      }));
      // Half a second more, in which an interval cut down to almost nothing would have added
      // lines.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      lines = h.only_session().lines().size();
      ::kill(pid, SIGKILL);
    };
    Ran ran = h.zvaudit(
        {"run", "--agent-tool", "codex", "--heartbeat-interval-ms", interval, "agent"}, options);
    EXPECT_EQ(ran.signal, SIGKILL) << interval;
    // The four events up to process.started and no heartbeat.
    EXPECT_EQ(lines, 4u) << interval;
  }
}

TEST(ZvauditRun, ProgramThatIsNotFound) {
  AuditHome h;
  Ran ran =
      h.zvaudit({"run", "--agent-tool", "codex", "--summary-format", "json", "no-such-agent"});
  // Exactly one error line and no summary, although JSON was asked for: the summary needs a
  // process that ran.
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "error: io error: No such file or directory\n");
  const SessionFolder s = h.only_session();
  // The launch provenance is recorded before the start is attempted, so it is there even though
  // the program cannot be started.
  EXPECT_EQ(types_of(events_of(s)), (Words{"session.started", "company.metadata.snapshot",
                                           "agent_tool.provenance.launch"}));
  // Where no file can be resolved, the real path repeats the name as given, the digest is null,
  // and the version holds the error in place of output.
  EXPECT_EQ(read_text(s.dir / "sidecars" / "agent-tool-launch.json"),
            "{\n  \"binary_path\": \"no-such-agent\",\n  \"binary_realpath\": \"no-such-agent\",\n"
            "  \"binary_sha256\": null,\n  \"version\": {\n    \"error\": \"No such file or "
            "directory\"\n  }\n}\n");
  // Has to come before the session commands below, as the report command would create this file.
  EXPECT_FALSE(fs::exists(s.dir / "report.json"));
  // The exit code is left empty because no process.exited exists, so the text report has no exit
  // code or duration. The evidence stops at the five snapshots and the two launch files.
  expect_session_commands(
      h, s,
      {{"required event missing: process.started",
        "required event missing: agent_tool.provenance.final",
        "required event missing: process.exited", "required event missing: report.generated",
        "required terminal session event missing"},
       "",
       7});
}

// Without `company` every snapshot records the failed start, and the session goes on.
TEST(ZvauditRun, NoCompanyProgram) {
  AuditHome h(false);
  h.program("agent", kAgent);
  Ran ran =
      h.zvaudit({"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "50", "agent", "0"});
  EXPECT_EQ(ran.status, 0);
  const SessionFolder s = h.only_session();
  // In place of output the file keeps the command, word by word, and the reason it did not start.
  EXPECT_EQ(
      read_text(s.dir / "sidecars" / "company-node-info.json"),
      "{\n  \"command\": [\n    \"company\",\n    \"node\",\n    \"info\",\n    \"--format\",\n"
      "    \"json\"\n  ],\n  \"error\": \"No such file or directory\"\n}\n");
  for (const std::string& name : kSnapshotFiles) {
    EXPECT_NE(read_text(s.dir / "sidecars" / name)
                  .find("\n  \"error\": \"No such file or directory\"\n}\n"),
              std::string::npos)
        << name;
  }
  // Still nine pieces of evidence and a valid session: the error records are hashed like any other
  // file.
  expect_session_commands(h, s, {{}, "0", 9});
}

// A terminal's interrupt reaches the whole foreground group: the agent ends on it, the audit
// does not, and records that end.
TEST(ZvauditRun, InterruptOfTheWholeGroupIsRecorded) {
  for (int sig : {SIGINT, SIGQUIT}) {
    AuditHome h;
    // The agent creates this file itself, after the branch that answers the version query, so its
    // presence means that the audited process is running.
    const fs::path started = h.tree.root / "started";
    // SIGQUIT writes a core file by default, which the zero limit prevents. `exec` puts sleep in
    // the shell's place, so the signal hits the very process the audit waits for.
    h.program("agent", fmt::format("[ \"$1\" = --version ] && exit 0\nulimit -c 0\n: > '{}'\n"
                                   "exec sleep 30\n",
                                   started.string()));
    RunOptions options;
    // Puts the audit into a group of its own. The negative pid below addresses that whole group,
    // audit and agent together, and without this it could not be aimed at them alone.
    options.own_process_group = true;
    options.while_running = [&](pid_t pid) {
      EXPECT_TRUE(wait_for([&] { return fs::exists(started); }));
      ::kill(-pid, sig);
    };
    Ran ran = h.zvaudit({"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "50",
                         "--summary-format", "json", "agent"},
                        options);
    // No signal ended the audit, though it received the same one as the agent. The 1 is its own
    // exit status for an agent that a signal ended.
    EXPECT_EQ(ran.signal, 0) << sig;
    EXPECT_EQ(ran.status, 1) << sig;
    const SessionFolder s = h.only_session();
    EXPECT_EQ(ran.out, summary_json(s, "null"));
    const std::vector<EventRecord> events = events_of(s);
    ASSERT_EQ(without_heartbeats(types_of(events)), complete_types("session.aborted"));
    EXPECT_EQ(last_of(events, "process.exited")->payload["exit_code"], nullptr);
    expect_session_commands(h, s, {{}, "null", 9});
  }
}

// A process's mask of signals as /proc shows it: bit n-1 for signal n, 16 hexadecimal digits.
std::string sig_mask(const std::vector<int>& signals, std::uint64_t base) {
  for (int sig : signals) base |= std::uint64_t{1} << (sig - 1);
  return fmt::format("{:016x}", base);
}

// A "Sig...:" line of /proc/thread-self/status of the test, as a number.
std::uint64_t own_sig_mask(std::string_view key) {
  std::istringstream status(read_text("/proc/thread-self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()), nullptr, 16);
  }
  ADD_FAILURE() << key;
  return 0;
}

// The agent starts with the signal dispositions, the signal mask and the descriptors that the
// audit was started with, those the audit changes for itself (SIGINT, SIGQUIT, SIGCHLD)
// included, and with no other descriptor; the evidence programs start clean. The agent is grep
// or readlink, which change nothing of that state, reading it from /proc.
TEST(ZvauditRun, TheAgentStartsWithWhatTheAuditWasHanded) {
  const std::uint64_t test_ignored = own_sig_mask("SigIgn:");
  const std::uint64_t test_blocked = own_sig_mask("SigBlk:");
  const Words signals = {"/usr/bin/grep", "-h", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  Words descriptors = {"/usr/bin/readlink"};
  for (int fd = 3; fd < 32; ++fd) descriptors.push_back(fmt::format("/proc/self/fd/{}", fd));
  auto state = [&](const std::vector<int>& blocked, const std::vector<int>& ignored) {
    return fmt::format("SigBlk:\t{}\nSigIgn:\t{}\n", sig_mask(blocked, test_blocked),
                       sig_mask(ignored, test_ignored));
  };
  struct Case {
    std::string name;
    std::vector<int> ignored;
    std::vector<int> blocked;
    std::vector<int> open;  // descriptors the audit starts with
    Words command;          // the program's link target, then its arguments
    std::string out;        // what the agent prints; readlink ends with 1 for the missing ones
    int status = 0;
  };
  const std::vector<Case> cases = {
      {"nohup", {SIGHUP}, {}, {}, signals, state({}, {SIGHUP})},
      {"what the audit changes",
       {SIGINT, SIGQUIT, SIGCHLD},
       {},
       {},
       signals,
       state({}, {SIGINT, SIGQUIT, SIGCHLD})},
      {"blocked", {}, {SIGTERM, SIGUSR2}, {}, signals, state({SIGTERM, SIGUSR2}, {})},
      {"descriptors 3 and 5", {SIGHUP}, {}, {3, 5}, descriptors, "", 1},
  };
  for (const Case& c : cases) {
    AuditHome h;
    h.program("company",
              "grep -h -E '^Sig(Blk|Ign):' /proc/self/status\n"
              "readlink /proc/self/fd/3 /proc/self/fd/4 /proc/self/fd/5\nexit 0\n");
    h.tree.link("bin/agent", c.command.front());
    RunOptions options;
    options.ignored_signals = c.ignored;
    options.blocked_signals = c.blocked;
    options.only_standard_streams = true;
    std::string out = c.out;
    for (int fd : c.open) {
      const fs::path file = h.tree.root / fmt::format("fd{}.txt", fd);
      options.open_files.emplace_back(fd, file);
      out += file.string() + "\n";
    }
    Words args = {"run", "--agent-tool",     "codex", "--heartbeat-interval-ms",
                  "20",  "--summary-format", "json",  "agent"};
    args.insert(args.end(), c.command.begin() + 1, c.command.end());
    Ran ran = h.zvaudit(args, options);
    const SessionFolder s = h.only_session();
    EXPECT_EQ(ran.status, c.status) << c.name;
    EXPECT_EQ(ran.err, "") << c.name;
    EXPECT_EQ(ran.out, out + summary_json(s, std::to_string(c.status))) << c.name;
    EXPECT_EQ(read_text(s.dir / "sidecars" / "company-node-info.json"),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n")
        << c.name;
    EXPECT_EQ(h.zvaudit({"verify", id_of(s)}).status, 0) << c.name;
  }
}

// A failure while the agent runs is reported at once; the audit then waits for the agent,
// without signalling it, before it ends.
TEST(ZvauditRun, AFailureWhileTheAgentRunsWaitsForTheAgent) {
  AuditHome h;
  const fs::path done = h.tree.root / "agent-done";
  // Waits until process.started is in the log, then deletes the log while the audit is still
  // writing heartbeats. The next append finds no file and fails. Half a second later the agent
  // leaves its own mark.
  h.program("agent", fmt::format("[ \"$1\" = --version ] && exit 0\n"
                                 "log=$(echo \"$COMPANY_HOME\"/zvaudit/sessions/*/events.jsonl)\n"
                                 "while ! grep -q process.started \"$log\"; do sleep 0.01; done\n"
                                 "rm \"$log\"\nsleep 0.5\n: > '{}'\n",
                                 done.string()));
  Ran ran = h.zvaudit({"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "20", "agent"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "error: io error: No such file or directory\n");
  // The mark exists by the time the audit has ended, which shows both that it waited and that it
  // let the agent finish.
  EXPECT_TRUE(fs::exists(done));
  const SessionFolder s = h.only_session();
  // The failed append must not create the log anew, as that would leave one that starts in the
  // middle of the chain. Nor is a report written after the failure.
  EXPECT_FALSE(fs::exists(s.events()));
  EXPECT_FALSE(fs::exists(s.dir / "report.json"));
}

// The changes that verification finds, made to copies of a session written by a run.
TEST(ZvauditRun, VerifyFindsEveryTamper) {
  AuditHome h;
  // One heartbeat: the agent ends well within the first of the long intervals.
  h.program("agent",
            "[ \"$1\" = --version ] && exit 0\n"
            "log=$(echo \"$COMPANY_HOME\"/zvaudit/sessions/*/events.jsonl)\n"
            "while ! grep -q process.started \"$log\"; do sleep 0.01; done\n"
            "sleep 0.1\n");
  ASSERT_EQ(h.zvaudit({"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "1000", "agent"})
                .status,
            0);
  const SessionFolder made = h.only_session();
  ASSERT_EQ(types_of(events_of(made)),
            (Words{"session.started", "company.metadata.snapshot", "agent_tool.provenance.launch",
                   "process.started", "heartbeat", "agent_tool.provenance.final", "process.exited",
                   "session.completed", "report.generated"}));

  int n = 0;
  for (const zvaudit_test::Tamper& t : zvaudit_test::tamper_cases()) {
    const std::string id = fmt::format("tampered-{}", ++n);
    const SessionFolder s{h.sessions / id};
    fs::copy(made.dir, s.dir, fs::copy_options::recursive);
    t.change(s);
    std::string err = "invalid " + id + "\n";
    for (const std::string& f : t.findings) err += "  - " + f + "\n";
    Ran ran = h.zvaudit({"verify", id});
    EXPECT_EQ(ran.status, 1) << t.name;
    EXPECT_EQ(ran.out, "") << t.name;
    EXPECT_EQ(ran.err, err + "error: invalid audit session\n") << t.name;

    // A log that cannot be read stops inspect with the load error; the report lists it.
    constexpr std::string_view kInvalid = "events.jsonl invalid: ";
    if (t.findings.back().starts_with(kInvalid)) {
      ran = h.zvaudit({"inspect", id});
      EXPECT_EQ(ran.status, 1) << t.name;
      EXPECT_EQ(ran.out, "") << t.name;
      EXPECT_EQ(ran.err, "error: " + t.findings.back().substr(kInvalid.size()) + "\n");
      ran = h.zvaudit({"report", id});
      EXPECT_EQ(ran.status, 0) << t.name;
      EXPECT_NE(ran.out.find("  events: 0\n"), std::string::npos) << ran.out;
      EXPECT_TRUE(ran.out.ends_with("\n    - " + t.findings.back() + "\n")) << ran.out;
    }
  }
}

// ---- what comes from outside ----------------------------------------------------------------

// Kills the program should it not have ended within 20 s, so that a test of something that
// must not block fails instead of hanging.
RunOptions with_deadline(RunOptions options = {}) {
  options.while_running = [](pid_t pid) {
    const fs::path stat = fmt::format("/proc/{}/stat", pid);
    const bool ended = wait_for([&] {
      const std::string text = read_text(stat);
      const std::size_t paren = text.rfind(')');
      return paren != std::string::npos && text.compare(paren, 3, ") Z") == 0;
    });
    EXPECT_TRUE(ended) << "killed after 20 s";
    if (!ended) ::kill(pid, SIGKILL);
  };
  return options;
}

// An agent program that is no regular file (a FIFO without a writer, an endless device) is not
// hashed and does not stall the launch: its hash is null, and it cannot be started.
TEST(ZvauditRun, AnAgentThatIsNoRegularFileIsNotHashed) {
  AuditHome h;
  const fs::path fifo = h.tree.root / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
  for (const fs::path& program : {fifo, fs::path("/dev/zero")}) {
    Ran ran = h.zvaudit({"run", "--agent-tool", "codex", program.string()}, with_deadline());
    EXPECT_EQ(ran.status, 1) << program;
    EXPECT_EQ(ran.err, "error: io error: Permission denied\n") << program;
    const std::vector<std::string> ids = h.session_ids();
    ASSERT_FALSE(ids.empty());
    const SessionFolder s{h.sessions / ids.back()};
    fs::rename(s.dir, h.tree.root / fmt::format("done-{}", program.filename().string()));
    const SessionFolder done{h.tree.root / fmt::format("done-{}", program.filename().string())};
    EXPECT_EQ(types_of(events_of(done)), (Words{"session.started", "company.metadata.snapshot",
                                                "agent_tool.provenance.launch"}));
    EXPECT_EQ(read_text(done.dir / "sidecars" / "agent-tool-launch.json"),
              fmt::format("{{\n  \"binary_path\": \"{0}\",\n  \"binary_realpath\": \"{0}\",\n"
                          "  \"binary_sha256\": null,\n  \"version\": {{\n    \"error\": "
                          "\"Permission denied\"\n  }}\n}}\n",
                          program.string()));
  }
}

// What the evidence programs print is never held whole: the output of a program that exits 0
// reaches its evidence file byte for byte, through a file; a record keeps 1 MiB of each
// stream, cut at a whole character, and says how much it left out; the audit's peak memory
// stays far below what the programs print. (By hand, with helpers printing 300 MB each, the
// release build peaks at a few MiB.)
TEST(ZvauditRun, HelperOutputIsSpooledAndBounded) {
  constexpr std::uint64_t kPrinted = std::uint64_t{72} << 20;
  constexpr std::uint64_t kKept = std::uint64_t{1} << 20;
  AuditHome h(false);
  const std::string n = std::to_string(kPrinted);
  h.program("company",
            "if [ \"$1 $2\" = 'node info' ]; then\n"
            "  yes 'é' | head -c " +
                n +
                "\n  echo oops >&2\n  exit 3\nfi\n"
                "yes '{}' | head -c " +
                n + "\n");
  h.program("nix-store", "yes /nix/store/x | head -c " + n + "\n");
  h.program("agent", "if [ \"$1\" = --version ]; then yes stand-in | head -c " + n +
                         "; exit 0; fi\nexit 0\n");
  // A sanitizer keeps freed memory for a while; without that the figure is the program's own.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  Ran ran = h.zvaudit({"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "50", "agent"},
                      {.env = {{"ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") +
                                                    ":quarantine_size_mb=0"}}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_GT(ran.max_rss_kib, 0u);
  EXPECT_LT(ran.max_rss_kib, 64u * 1024) << "peak memory in KiB";

  const SessionFolder s = h.only_session();
  auto repeated = [](std::string_view unit, std::uint64_t bytes) {
    std::string out;
    while (out.size() + unit.size() <= bytes) out += unit;
    return out;
  };
  for (const std::string name : {"company-principal-show.json", "company-governance-rollback.json",
                                 "nix-closure-launch.txt", "nix-closure-final.txt"}) {
    const fs::path file = s.dir / "sidecars" / name;
    EXPECT_EQ(fs::file_size(file), kPrinted) << name;
    const std::string unit = name.starts_with("nix") ? "/nix/store/x\n" : "{}\n";
    std::ifstream in(file, std::ios::binary);
    std::string head(unit.size() * 1000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, repeated(unit, head.size())) << name;
  }
  // "é\n" is three bytes: the 1 MiB kept ends one byte into a character, which is left out.
  const std::string node = read_text(s.dir / "sidecars" / "company-node-info.json");
  json::Value record = *json::read_document<json::Value>(node);
  EXPECT_EQ(record["status"], 3);
  EXPECT_EQ(record["stderr"], "oops\n");
  EXPECT_EQ(record["stdout"], repeated("é\n", kKept) + fmt::format(" [output truncated: {} bytes "
                                                                   "not kept]",
                                                                   kPrinted - kKept + 1));
  json::Value version =
      *json::read_document<json::Value>(read_text(s.dir / "sidecars" / "agent-tool-launch.json"));
  std::string kept = repeated("stand-in\n", kKept);
  kept += std::string("stand-in\n").substr(0, kKept - kept.size());
  EXPECT_EQ(version["version"]["stdout"],
            kept + fmt::format(" [output truncated: {} bytes not kept]", kPrinted - kKept));
  EXPECT_EQ(version["version"]["stderr"], "");
  EXPECT_EQ(h.zvaudit({"verify", id_of(s)}).out, "valid " + id_of(s) + "\n");
}

// A link at report.json, to a file outside the session or to none, is replaced by the report:
// nothing outside the session folder is written.
TEST(ZvauditReport, ALinkAtTheReportIsReplacedNotWrittenThrough) {
  AuditHome h;
  h.program("agent", kAgent);
  ASSERT_EQ(
      h.zvaudit({"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "50", "agent", "0"})
          .status,
      0);
  const SessionFolder s = h.only_session();
  const fs::path outside = h.tree.root / "outside.json";
  h.tree.file("outside.json", "keep\n");
  for (const fs::path& target : {outside, h.tree.root / "none.json"}) {
    fs::remove(s.dir / "report.json");
    fs::create_symlink(target, s.dir / "report.json");
    Ran ran = h.zvaudit({"report", "--format", "json", id_of(s)});
    EXPECT_EQ(ran.status, 0) << target;
    EXPECT_EQ(read_text(outside), "keep\n") << target;
    EXPECT_FALSE(fs::exists(h.tree.root / "none.json")) << target;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.dir / "report.json"))) << target;
    EXPECT_EQ(read_text(s.dir / "report.json"), ran.out) << target;
  }
}

// ---- the command line -----------------------------------------------------------------------

TEST(ZvauditCommandLine, NoArgumentsPrintsTheHelpOnStandardError) {
  AuditHome h;
  Ran ran = h.zvaudit({});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("Local AI agent audit evidence CLI\nUsage: zvaudit")) << ran.err;
  // Each search starts where the previous line was found, so the commands must appear in this
  // order and not merely somewhere.
  std::size_t at = 0;
  for (const char* line : {"  run                         Run a long-lived agent process under a "
                           "local audit session\n",
                           "  report                      Generate or print a deliverable report "
                           "for an audit session\n",
                           "  inspect                     Inspect a session evidence packet for "
                           "engineering/debug use\n",
                           "  verify                      Verify a session evidence packet and its "
                           "hash chain\n",
                           "  help "}) {
    const std::size_t found = ran.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << ran.err;
    at = found;
  }
  // The same text goes to standard output when help is asked for; without arguments it is an error
  // and goes to standard error with status 2.
  EXPECT_EQ(h.zvaudit({"--help"}).out, ran.err);
  EXPECT_EQ(h.zvaudit({"help"}).out, ran.err);
  for (const char* flag : {"-V", "--version"}) {
    ran = h.zvaudit({flag});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "zvaudit 0.1.0\n");
  }
}

TEST(ZvauditCommandLine, AResultThatCannotReachStandardOutputIsAFailure) {
  // The shell takes the word after its script as $0 and the rest as "$@", so this runs zvaudit
  // with "--version". Through `exec`, the status and the error text are the program's own. Each
  // write to /dev/full fails as on a full disk.
  Ran ran = support::testing::run_program(
      "sh", {"-c", "exec \"$0\" \"$@\" >/dev/full", ZV_BIN_DIR "/zvaudit", "--version"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "error: cannot write to standard output\n");
}

TEST(ZvauditCommandLine, HelpShowsValueNamesDefaultsAndPossibleValues) {
  AuditHome h;
  Ran run = h.zvaudit({"run", "--help"});
  EXPECT_EQ(run.status, 0);
  // Looks for fragments instead of the whole text, so spacing and line order may change while
  // names, defaults and the permitted values may not.
  for (const char* shown :
       {"Usage: zvaudit run [OPTIONS] COMMAND...", "--agent-tool AGENT_TOOL REQUIRED",
        "Agent tool identity, for example codex, claude-code, or gemini-cli",
        "--heartbeat-interval-ms HEARTBEAT_INTERVAL_MS=5000",
        "Heartbeat interval while the child process is running",
        "--summary-format SUMMARY_FORMAT:{none,json}=none",
        "Print a machine-readable summary after the child exits", "Command to execute after --"}) {
    EXPECT_NE(run.out.find(shown), std::string::npos) << shown << " in\n" << run.out;
  }
  Ran report = h.zvaudit({"help", "report"});
  EXPECT_EQ(report.status, 0);
  EXPECT_NE(report.out.find("Usage: zvaudit report [OPTIONS] AUDIT_SESSION_ID"), std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("--format FORMAT:{text,json}=text"), std::string::npos) << report.out;
}

TEST(ZvauditCommandLine, UsageErrorsExitTwoAndWriteNothing) {
  struct Case {
    Words args;
    std::string message;
  };
  // The messages are only parts of the error line, as the rest of its wording is not fixed here.
  // "JSON" shows that values are case-sensitive, "0x10" that only decimal digits make a whole
  // number, and a bare "--" that a separator with nothing after it is no command.
  const std::vector<Case> cases = {
      {{"run", "codex"}, "--agent-tool is required"},
      {{"run", "--agent-tool", "codex"}, "COMMAND is required"},
      {{"run", "--agent-tool", "codex", "--"}, "COMMAND is required"},
      {{"run", "--agent-tool", "codex", "--summary-format", "JSON", "a"},
       "JSON not in {none,json}"},
      {{"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "-5", "a"},
       "value must be a whole number"},
      {{"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "0x10", "a"},
       "value must be a whole number"},
      {{"run", "--agent-tool", "codex", "--bogus", "a"}, "--bogus"},
      {{"run", "-a", "codex", "a"}, "-a"},
      {{"report", "--format", "yaml", "x"}, "yaml not in {text,json}"},
      {{"report"}, "AUDIT_SESSION_ID is required"},
      {{"verify", "a", "b"}, "b"},
      {{"nope"}, "nope"},
  };
  for (const Case& c : cases) {
    AuditHome h;
    Ran ran = h.zvaudit(c.args);
    EXPECT_EQ(ran.status, 2) << c.message;
    EXPECT_EQ(ran.out, "") << c.message;
    EXPECT_TRUE(ran.err.starts_with("error: ")) << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    // The arguments are checked before anything is written, so not even the home folder has been
    // created.
    EXPECT_FALSE(fs::exists(h.home)) << c.message;
  }
}

TEST(ZvauditCommandLine, NoAuditRoot) {
  // Covers the four commands that need the root. The id "x" is well formed, so the missing root is
  // what stops them.
  for (const Words& args : {Words{"run", "--agent-tool", "codex", "agent"}, Words{"report", "x"},
                            Words{"inspect", "x"}, Words{"verify", "x"}}) {
    AuditHome h;
    h.program("agent", "exit 0\n");
    Ran ran = h.zvaudit(args, {.env = {{"COMPANY_HOME", std::nullopt}, {"HOME", std::nullopt}}});
    EXPECT_EQ(ran.status, 1) << args[0];
    EXPECT_EQ(ran.out, "") << args[0];
    EXPECT_EQ(ran.err, "error: HOME or COMPANY_HOME is required\n") << args[0];
    EXPECT_FALSE(fs::exists(h.tree.root / "zvaudit")) << args[0];
  }
}

// Without COMPANY_HOME the root lies below HOME.
TEST(ZvauditCommandLine, RootBelowHome) {
  AuditHome h;
  h.program("agent", "exit 0\n");
  Ran ran = h.zvaudit({"run", "--agent-tool", "codex", "--heartbeat-interval-ms", "50", "agent"},
                      {.env = {{"COMPANY_HOME", std::nullopt}, {"HOME", h.home.string()}}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> ids;
  // Listed directly at the expected place, which also proves the ".company" part of the path.
  for (const auto& entry : fs::directory_iterator(h.home / ".company" / "zvaudit" / "sessions")) {
    ids.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(ids.size(), 1u);
  // Needs the same environment as the run, as the id alone does not say below which root the
  // session lies.
  ran = h.zvaudit({"verify", ids[0]},
                  {.env = {{"COMPANY_HOME", std::nullopt}, {"HOME", h.home.string()}}});
  EXPECT_EQ(ran.out, "valid " + ids[0] + "\n");
}

}  // namespace
