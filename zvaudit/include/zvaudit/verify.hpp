// Verification of a session folder: the hash chain and every event hash recomputed, the
// evidence files re-hashed, the run's milestone events looked for. Every problem becomes one
// finding; nothing stops at the first. Verification only reads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_write.hpp"

namespace zvaudit::verify {

struct VerificationReport {
  bool valid = false;        // no findings
  std::uint64_t events = 0;  // records loaded; 0 when the log could not be loaded
  std::string last_hash;     // the last confirmed event hash, or the zero hash
  std::vector<std::string> errors;
};
support::json::Value to_json(const VerificationReport& report);

// Milestones every complete run records, in the order they are checked.
inline constexpr std::array<std::string_view, 7> kMilestones = {
    "session.started", "company.metadata.snapshot",   "agent_tool.provenance.launch",
    "process.started", "agent_tool.provenance.final", "process.exited",
    "report.generated"};
// One of these ends every complete run.
inline constexpr std::array<std::string_view, 2> kTerminalEvents = {"session.completed",
                                                                    "session.aborted"};

// Streams the log once, holding only the running state and the findings. A log that cannot be
// loaded ends the checks: the report then holds the manifest finding, if any, and the load
// error, and no finding about records before the bad line.
VerificationReport verify_dir(const std::filesystem::path& session_dir);

// Re-hashes the evidence file that `evidence` names, when it is an object with the texts
// `path` and `sha256`. Only "sidecars/<plain name>" is allowed: the file is opened below the
// session folder without following links or blocking, and must be a regular file.
void verify_sidecar(const std::filesystem::path& session_dir, const support::json::Value& evidence,
                    std::vector<std::string>& findings);

}  // namespace zvaudit::verify
