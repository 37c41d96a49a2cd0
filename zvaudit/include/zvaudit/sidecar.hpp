// Evidence files of a session, in its "sidecars" folder: snapshots of the `company` program, and
// the provenance of the agent program with its Nix store closure. Each is described in the log
// by a SidecarEvidence record built from the file as it lies on disk after writing.
//
// What outside programs do is recorded, never raised: a program that is missing, fails or
// prints nothing still yields an evidence file that says so. Only writing or hashing an
// evidence file can fail.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/json_write.hpp"
#include "zvaudit/error.hpp"

namespace zvaudit::sidecar {

using error::AuditError;
using support::json::Value;

struct SidecarEvidence {
  std::string name;    // the file name in "sidecars"
  std::string path;    // "sidecars/" and the name
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;
};
// An object whose keys come in sorted order: bytes, name, path, sha256.
Value to_json(const SidecarEvidence& evidence);

// True for a name that is one plain entry of a folder: not empty, not "." or "..", no "/" and
// no NUL. Evidence files are only ever named so.
bool is_plain_file_name(std::string_view name);

// The SHA-256 of a file's content as 64 lower-case hexadecimal digits, read in blocks of 8192
// bytes. Only a regular file is read: anything else (a FIFO, a device) is an I/O error, found
// without waiting.
std::expected<std::string, AuditError> sha256_file(const std::filesystem::path& path);
// The same for a file already open, from its position; `fd` stays open.
std::expected<std::string, AuditError> sha256_fd(int fd);

// Writes `bytes` as "sidecars/<name>" of the session folder, replacing a file of that name
// whole, and describes the file as written.
std::expected<SidecarEvidence, AuditError> write_sidecar(const std::filesystem::path& session_dir,
                                                         std::string_view name,
                                                         std::string_view bytes);
// Writes `value` pretty-printed, its keys sorted at every depth, and one "\n".
std::expected<SidecarEvidence, AuditError> write_json_sidecar(
    const std::filesystem::path& session_dir, std::string_view name, Value value);

// The five snapshots of the `company` program, in the order they are taken.
struct CompanySnapshot {
  std::string_view file;
  std::span<const std::string_view> args;  // after "company"
};
extern const std::array<CompanySnapshot, 5> kCompanySnapshots;

// Runs "company" with `args` (found on PATH, no input, both outputs captured) and keeps what
// came of it: the output as it is after a clean exit, otherwise a JSON record of the exit (or
// of the failure to start).
//
// What the outside programs print is never held whole. Standard output of a snapshot and of
// nix-store goes to a temporary file beside the evidence while the program runs, and becomes
// the evidence file after a clean exit. A record (of an exit, or of "--version") keeps at most
// 1 MiB of each stream: cut back to a whole character, after any trimming, and followed by
// " [output truncated: {N} bytes not kept]" with the count of raw bytes left out. A program
// that ran but whose output could not be taken is an I/O error, never a failure to start.
std::expected<SidecarEvidence, AuditError> run_company_json_sidecar(
    const std::filesystem::path& session_dir, std::string_view name,
    std::span<const std::string_view> args);

struct Provenance {
  SidecarEvidence record;   // the JSON provenance record
  SidecarEvidence closure;  // the text of the Nix store closure
};

// The provenance of the program that a command starting with `program` runs: where it lies
// (found on PATH as the command would be, all links resolved), its SHA-256, and what it says to
// "--version"; then its closure from "nix-store -qR".
std::expected<Provenance, AuditError> executable_provenance(
    const std::filesystem::path& session_dir, std::string_view json_name,
    std::string_view text_name, std::string_view program);

}  // namespace zvaudit::sidecar
