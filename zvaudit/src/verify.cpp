/*
 * Checks a session folder and collects its findings instead of stopping at the first. verify_dir
 * reads the event log entry by entry, recomputes the hash chain, notes which required events
 * occur, and passes evidence named in payloads to verify_sidecar, which hashes the files. Both
 * append to one list, and the report is valid only if that list stays empty. A log that cannot be
 * opened or read to its end cuts this short with a report of zero events.
 */
#include "zvaudit/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "support/files.hpp"
#include "support/json_read.hpp"
#include "support/record_fields.hpp"
#include "zvaudit/event_log.hpp"
#include "zvaudit/sidecar.hpp"
#include "zvaudit/store.hpp"

namespace zvaudit::verify {

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using event_log::kZeroHash;
using support::files::Fd;
using support::files::IoError;
using support::record::field;

constexpr support::record::Table kVerificationReport{
    "VerificationReport",
    field<&VerificationReport::valid>("valid"),
    field<&VerificationReport::events>("events"),
    field<&VerificationReport::last_hash>("last_hash"),
    field<&VerificationReport::errors>("errors"),
};

// Bit i: kMilestones[i] seen; the two bits after them: a terminal event.
std::uint32_t event_bit(std::string_view type) {
  // Milestones are tried first and take the low bits. Both lists together must fit in the 32 bits
  // of the mask.
  for (std::size_t i = 0; i < kMilestones.size(); ++i) {
    if (type == kMilestones[i]) return std::uint32_t{1} << i;
  }
  for (std::size_t i = 0; i < kTerminalEvents.size(); ++i) {
    if (type == kTerminalEvents[i]) return std::uint32_t{1} << (kMilestones.size() + i);
  }
  // Other event types add no bit, so or-ing the result into the mask changes nothing.
  return 0;
}

// Tests presence and type only. stat follows links, so a link to a regular file counts as one.
bool manifest_is_file(const fs::path& session_dir) {
  struct stat st {};
  const fs::path path = session_dir / store::kManifestFile;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The evidence file at "sidecars/<name>", opened without following a link at either step and
// without waiting on a FIFO or a device.
std::expected<Fd, IoError> open_evidence(const fs::path& session_dir, std::string_view name) {
  const fs::path sidecars = session_dir / store::kSidecarsDir;
  // O_NOFOLLOW covers only the last component of a path, hence two opens. Opening the file
  // relative to this descriptor also keeps it in the same folder if the path is swapped in
  // between.
  Fd dir(::open(sidecars.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::from_errno(errno));
  const std::string entry(name);
  Fd fd(::openat(dir.get(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // O_NONBLOCK lets the open of a FIFO succeed at once, so the type must be tested before the
  // caller reads. Testing the descriptor rather than the path leaves no room for a change between
  // test and use.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(support::files::not_regular_file(S_ISDIR(st.st_mode)));
  return fd;
}

// The evidence values a payload names, in the order they are checked.
template <class F>
void for_each_evidence(const json::Value& payload, F&& visit) {
  // "sidecars" holds an array, the other two keys one value each. Values are visited whatever
  // their type; verify_sidecar sorts out those that are not evidence records.
  if (!payload.is_object()) return;
  if (auto it = payload.find("sidecars"); it != payload.end() && it->is_array()) {
    for (const json::Value& element : *it) visit(element);
  }
  if (auto it = payload.find("provenance"); it != payload.end()) visit(*it);
  if (auto it = payload.find("nix_closure"); it != payload.end()) visit(*it);
}

// Whether a canonical payload text may name evidence: a cheap test before it is read whole.
bool may_name_evidence(std::string_view payload) {
  // Relies on canonical text having no space between key and colon. A match inside a nested object
  // merely costs a parse, as for_each_evidence then looks only at top-level keys.
  return payload.starts_with('{') && (payload.find("\"sidecars\":") != std::string_view::npos ||
                                      payload.find("\"provenance\":") != std::string_view::npos ||
                                      payload.find("\"nix_closure\":") != std::string_view::npos);
}

// Drops the count and hash reached so far, so a partly read log is not mistaken for a shorter
// complete one.
VerificationReport load_failed(std::vector<std::string> findings, const error::AuditError& e) {
  findings.push_back(fmt::format("events.jsonl invalid: {}", e.message()));
  return {false, 0, std::string(kZeroHash), std::move(findings)};
}

}  // namespace

json::Value to_json(const VerificationReport& report) {
  return json::write_record(report, kVerificationReport);
}

// A value without a string path and a string digest is not an evidence record and adds nothing.
// For the rest, at most one finding is added per call.
void verify_sidecar(const fs::path& session_dir, const json::Value& evidence,
                    std::vector<std::string>& findings) {
  if (!evidence.is_object()) return;
  auto path = evidence.find("path");
  if (path == evidence.end() || !path->is_string()) return;
  auto sha256 = evidence.find("sha256");
  if (sha256 == evidence.end() || !sha256->is_string()) return;
  const std::string& text = path->get_ref<const std::string&>();

  constexpr std::string_view kPrefix = "sidecars/";
  const std::string_view name =
      std::string_view(text).substr(text.starts_with(kPrefix) ? kPrefix.size() : 0);
  // "sidecars/a.json" passes with the name "a.json". "sidecars/../manifest.json" leaves
  // "../manifest.json", which is refused for its slash, and a bare "a.json" is refused for lacking
  // the prefix.
  if (!text.starts_with(kPrefix) || !sidecar::is_plain_file_name(name)) {
    findings.push_back(fmt::format("sidecar path not allowed: {}", text));
    return;
  }
  // Run on the spot, so that a failed open and a failed read end in the same finding. The
  // descriptor stays open until the hash is done.
  auto digest = [&]() -> std::expected<std::string, error::AuditError> {
    auto fd = open_evidence(session_dir, name);
    if (!fd) return std::unexpected(error::AuditError::io(fd.error()));
    return sidecar::sha256_fd(fd->get());
  }();
  if (!digest) {
    findings.push_back(fmt::format("sidecar unreadable: {}: {}", text, digest.error().message()));
  } else if (*digest != sha256->get_ref<const std::string&>()) {
    findings.push_back(fmt::format("sidecar sha256 mismatch: {}", text));
  }
}

VerificationReport verify_dir(const fs::path& session_dir) {
  std::vector<std::string> head;  // findings that a load failure keeps
  if (!manifest_is_file(session_dir)) head.push_back("manifest.json missing");

  auto reader = event_log::LogReader::open(session_dir / store::kEventsFile);
  if (!reader) return load_failed(std::move(head), reader.error());

  // `head` is copied, not moved, because a load failure later in the loop still needs it without
  // the findings gathered since.
  VerificationReport report{false, 0, std::string(kZeroHash), head};
  std::vector<std::string>& findings = report.errors;
  event_log::LogEntry event;
  event_log::EventHasher hasher;
  std::uint32_t seen = 0;
  for (;;) {
    auto more = reader->next(event);
    if (!more) return load_failed(std::move(head), more.error());
    if (!*more) break;
    // Positions count from 1. With seq 1, 2, 4, 5 the third entry expects 3 and the fourth expects
    // 4, so one gap is reported for each entry after it.
    const std::uint64_t position = ++report.events;
    if (event.seq != position) {
      findings.push_back(fmt::format("seq mismatch: expected {}, got {}", position, event.seq));
    }
    // last_hash starts as kZeroHash, which the first entry must therefore carry as its prev_hash.
    if (event.prev_hash != report.last_hash) {
      findings.push_back(fmt::format("prev_hash mismatch at seq {}", event.seq));
    }
    // Loaded texts are UTF-8, so the hash input can always be written.
    const std::string_view hash = hasher.hash(event);
    if (hash != event.event_hash) {
      findings.push_back(fmt::format("event_hash mismatch at seq {}", event.seq));
    } else {
      // Advances only past entries whose own hash holds. If entry 2 was altered, entry 3 is
      // compared with the hash of entry 1 and reported for its prev_hash too; entry 3's own sound
      // hash then carries the chain on. The assignment copies, since `hash` is only a view.
      report.last_hash.assign(hash);
    }
    // Collected regardless of findings on the entry; neither order nor repetition of events
    // matters to the mask.
    seen |= event_bit(event.event_type);
    if (may_name_evidence(event.payload)) {
      auto payload = json::read_document<json::Value>(event.payload);
      if (payload) {
        for_each_evidence(*payload, [&](const json::Value& evidence) {
          verify_sidecar(session_dir, evidence, findings);
        });
      }
    }
  }
  // Missing events are listed in the order of kMilestones, after the findings from the log.
  for (std::size_t i = 0; i < kMilestones.size(); ++i) {
    if ((seen & (std::uint32_t{1} << i)) == 0) {
      findings.push_back(fmt::format("required event missing: {}", kMilestones[i]));
    }
  }
  // The shift drops the milestone bits, so a single terminal event of either kind is enough.
  if ((seen >> kMilestones.size()) == 0) {
    findings.push_back("required terminal session event missing");
  }
  // Has to follow every check, as each of them may still add to the list.
  report.valid = findings.empty();
  return report;
}

}  // namespace zvaudit::verify
