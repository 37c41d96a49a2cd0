// Where sessions live and what every session holds from its first moment.
//
// The audit root is "$COMPANY_HOME/zvaudit", else "$HOME/.company/zvaudit"; a session is the
// folder "sessions/<id>" below it, named by a UUID of version 7. The folder holds
// "manifest.json", the event log "events.jsonl", the evidence folder "sidecars" and, once
// reported, "report.json". Folders are made 0700 and files 0600: they hold command lines and the
// output of evidence programs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/json_write.hpp"
#include "zvaudit/error.hpp"
#include "zvaudit/event_log.hpp"

namespace zvaudit::store {

using error::AuditError;

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kEventsFile = "events.jsonl";
inline constexpr std::string_view kSidecarsDir = "sidecars";
inline constexpr std::string_view kReportFile = "report.json";
inline constexpr std::string_view kManifestSchema = "audit.phase0.v1";

// The audit root from the environment; a variable that is present counts, even when empty.
// Fails with "HOME or COMPANY_HOME is required".
std::expected<std::filesystem::path, AuditError> session_root();

// A session id from outside must be usable as one folder name: not empty, not "." or "..",
// not starting with "-", without "/" or NUL. Fails with "invalid audit session id: {}".
std::expected<void, AuditError> check_session_id(std::string_view id);

// The folder of session `id`: the root, "sessions", then the id. Whether it exists is not
// looked at.
std::expected<std::filesystem::path, AuditError> session_dir(std::string_view id);

// The last component of a session folder path, as text. Fails with "invalid session dir: {}"
// for a path without one (a root, or a path ending in "..") or one that is not UTF-8.
std::expected<std::string, AuditError> audit_session_id_from_dir(const std::filesystem::path& dir);

// A path as text: UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string display_text(const std::filesystem::path& path);

// A new session id: a UUID of version 7 from the current time and the system's random source.
std::expected<std::string, AuditError> new_session_id();
// The UUID of version 7 for `unix_ms` (its low 48 bits) and 10 random bytes, of which 74 bits
// are used: 36 characters, hyphenated, lower-case.
std::string format_uuid_v7(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random);

struct Manifest {
  std::string schema_version{kManifestSchema};
  std::string audit_session_id;
  std::string created_at;
  std::string session_dir;
  std::string events_path;
};
support::json::Value to_json(const Manifest& manifest);

// Makes the folder of a new session with its parents, its "sidecars" folder, an empty
// "events.jsonl" (which must not exist yet) and "manifest.json", in this order, and returns
// the writer for its log. What was made before a failure stays.
std::expected<event_log::SessionWriter, AuditError> create_session(const std::filesystem::path& dir,
                                                                   std::string_view id);

}  // namespace zvaudit::store
