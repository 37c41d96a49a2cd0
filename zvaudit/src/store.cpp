/*
 * Works out where a session folder lies, makes and checks session ids, and creates new sessions on
 * disk. A path is built from an environment variable, a fixed "sessions" folder and a checked id.
 * create_session then makes the folders, an empty event log and lastly the manifest, and returns a
 * writer for the log. That order means a manifest appears only after everything else is in place.
 */
#include "zvaudit/store.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/record_fields.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace zvaudit::store {

namespace {

namespace fs = std::filesystem;
using support::record::field;

// Unlike the sidecar evidence table, this one is not in key order, and create_session writes the
// manifest without sorting it.
constexpr support::record::Table kManifest{
    "Manifest",
    field<&Manifest::schema_version>("schema_version"),
    field<&Manifest::audit_session_id>("audit_session_id"),
    field<&Manifest::created_at>("created_at"),
    field<&Manifest::session_dir>("session_dir"),
    field<&Manifest::events_path>("events_path"),
};

// Owner only. The umask can take bits away from this mode but not add them.
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

// A folder that may exist already.
std::expected<void, AuditError> make_dir(const fs::path& dir) {
  // Trying mkdir first and accepting EEXIST leaves no gap between a test and the creation. A
  // folder that exists keeps its mode.
  if (::mkdir(dir.c_str(), kDirMode) == 0 || errno == EEXIST) return {};
  return std::unexpected(AuditError::io(support::files::IoError::from_errno(errno)));
}

}  // namespace

support::json::Value to_json(const Manifest& manifest) {
  return support::json::write_record(manifest, kManifest);
}

// COMPANY_HOME wins and is used without ".company": /srv/c gives /srv/c/zvaudit, while a HOME of
// /home/u gives /home/u/.company/zvaudit.
std::expected<fs::path, AuditError> session_root() {
  if (const char* company = std::getenv("COMPANY_HOME")) return fs::path(company) / "zvaudit";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".company" / "zvaudit";
  return std::unexpected(AuditError::plain("HOME or COMPANY_HOME is required"));
}

// The id becomes a folder name, so it must be a single path component. A leading '-' is refused as
// well, since it would look like an option on a command line.
std::expected<void, AuditError> check_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.front() == '-' ||
      id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::unexpected(AuditError::plain(
        fmt::format("invalid audit session id: {}", support::utf8::decode_lossy(id))));
  }
  return {};
}

// Checks the id before joining, because an id starting with "/" would replace the root. This only
// builds the path and does not touch the disk.
std::expected<fs::path, AuditError> session_dir(std::string_view id) {
  if (auto checked = check_session_id(id); !checked) return std::unexpected(checked.error());
  auto root = session_root();
  if (!root) return std::unexpected(root.error());
  return *root / "sessions" / id;
}

std::expected<std::string, AuditError> audit_session_id_from_dir(const fs::path& dir) {
  // The last component that names something: "." parts and empty parts (a trailing "/") are
  // no components, ".." names none.
  std::string_view text = dir.native();
  std::string_view last;
  // Takes parts from the end: "/a/s1/./" yields "", then ".", then "s1", which ends the loop. When
  // no slash is left, `text` becomes empty, so a path without a usable part ends it too.
  while (!text.empty()) {
    const std::size_t slash = text.rfind('/');
    std::string_view part = slash == std::string_view::npos ? text : text.substr(slash + 1);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
    if (part.empty() || part == ".") continue;
    last = part;
    break;
  }
  // The id is returned unaltered for use as text, so bytes that are not UTF-8 are refused rather
  // than replaced.
  if (last.empty() || last == ".." || !support::utf8::valid(last)) {
    return std::unexpected(
        AuditError::plain(fmt::format("invalid session dir: {}", display_text(dir))));
  }
  return std::string(last);
}

std::string display_text(const fs::path& path) {
  return support::utf8::decode_lossy(path.native());
}

// The time fills the leading 48 bits, so ids from a later millisecond sort later as text. Of the
// 80 random bits 74 are used; the version and variant bits displace the other six.
std::string format_uuid_v7(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random) {
  std::array<std::uint8_t, 16> bytes{};
  // Big-endian: byte 0 takes the value shifted by 40 bits, byte 5 by none, so 0x0102 ends in bytes
  // 01 02. Bits above the 48th are dropped.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  bytes[6] = static_cast<std::uint8_t>(0x70 | (random[0] & 0x0f));  // version 7
  bytes[7] = random[1];
  bytes[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3f));  // variant 10
  // Bytes 9 to 15 take random[3] to random[9], the part not yet used.
  for (int i = 9; i < 16; ++i) bytes[i] = random[i - 6];
  const std::string hex = support::digest::to_hex(bytes.data(), bytes.size());
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::expected<std::string, AuditError> new_session_id() {
  std::array<std::uint8_t, 10> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from `got`.
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AuditError::io(support::files::IoError::from_errno(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  const support::time::Instant now = support::time::now();
  // A clock set before 1970 counts as 0 instead of wrapping to a huge unsigned value. 5 s and
  // 250000000 ns give 5250.
  const std::uint64_t unix_ms =
      now.seconds < 0 ? 0 : static_cast<std::uint64_t>(now.seconds) * 1000 + now.nanos / 1000000;
  return format_uuid_v7(unix_ms, random);
}

std::expected<event_log::SessionWriter, AuditError> create_session(const fs::path& dir,
                                                                   std::string_view id) {
  // A bare relative name has no parent, and there is then nothing to create above it.
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(AuditError::io(ec.message()));
  }
  if (auto made = make_dir(dir); !made) return std::unexpected(made.error());
  if (auto made = make_dir(dir / kSidecarsDir); !made) return std::unexpected(made.error());

  const fs::path events = dir / kEventsFile;
  // The folder may exist already, but the exclusive open fails if it holds an event log, so an
  // earlier session's log is not reused. The log is closed at once, as the writer returned below
  // is given only paths.
  auto log =
      support::lines::Appender::open(events, support::lines::Open::CreateExclusive, kFileMode);
  if (!log) return std::unexpected(AuditError::io(log.error()));
  if (auto closed = log->close(); !closed) return std::unexpected(AuditError::io(closed.error()));

  const Manifest manifest{std::string(kManifestSchema), std::string(id),
                          support::time::format(support::time::now(), support::time::Style::Millis),
                          display_text(dir), display_text(events)};
  // Kept last: a failure in any step above returns before a manifest is written.
  auto file = support::files::AtomicFile::create(dir / kManifestFile, kFileMode);
  if (!file) return std::unexpected(AuditError::io(file.error()));
  if (auto written = file->write(support::json::write_pretty(to_json(manifest)) + "\n"); !written) {
    return std::unexpected(AuditError::json(written.error().text));
  }
  if (auto committed = file->commit(); !committed) {
    return std::unexpected(AuditError::io(committed.error()));
  }
  return event_log::SessionWriter(dir, events);
}

}  // namespace zvaudit::store
