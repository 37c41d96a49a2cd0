// Artifact acquisition: a package archive from a local file or an OCI registry, the acquire
// cache that holds pulled archives, and the acquisition registry that records where each
// installed package came from.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane-core/package/config.hpp"
#include "zorvane-core/package/registry.hpp"

namespace zorvane_core::package::acquire {

// "acquire-cache" in the directory of `inventory_path` ("." when the path has no parent).
std::string default_acquire_cache_dir(std::string_view inventory_path);

// "acquisition.json" in the directory of `inventory_path` ("." when the path has no parent).
std::string default_acquisition_registry_path(std::string_view inventory_path);

struct AcquireError {
  enum class Kind {
    Io,                 // "io error: {}"
    Json,               // "json error: {}"
    NoLocation,         // "acquire must have either oci or file"
    LocationConflict,   // "acquire location conflict: both oci and file are set"
    OciNeedsDigest,     // "oci acquisition requires digest"
    OrasMissing,        // "oras executable not found in PATH"
    OrasPullFailed,     // "oras pull failed for {}: {}" (reference, detail)
    OrasNoFiles,        // "oras pull returned no files for {}" (reference)
    OrasMultipleFiles,  // "oras pull returned multiple files for {}: {}" (reference, count)
    OrasNotZvpkg,       // "oras pull returned non-.zvpkg artifact: {}" (path)
    FileMissing,        // "acquire.file does not exist: {}" (path)
    CacheWrite,         // "failed writing cached artifact {}: {}" (path, detail)
    DigestMismatch,     // "digest mismatch for {}: expected {}, got {}" (path, expected, actual)
  };
  Kind kind = Kind::Io;
  // Io: the system's text; Json: the JSON reader's; the Oras kinds but OrasNotZvpkg: the OCI
  // reference; OrasNotZvpkg, FileMissing, CacheWrite, DigestMismatch: the path, in display form.
  std::string text;
  std::string detail;       // OrasPullFailed, CacheWrite
  std::string expected;     // DigestMismatch
  std::string actual;       // DigestMismatch
  std::uint64_t count = 0;  // OrasMultipleFiles

  std::string message() const;
};

// Where the artifact of one package was fetched from.
struct AcquisitionRecord {
  std::string package_id;
  std::string version;
  std::string acquire_ref;            // the local archive path or the OCI reference
  std::optional<std::string> digest;  // the digest checked at fetch; written as null when none
  std::string fetched_at;             // kept as written; stamped as RFC 3339 with "+00:00"
  bool operator==(const AcquisitionRecord&) const = default;
};

// The record's JSON form, by which its file is read and written.
bool read_json(support::json::Reader& r, AcquisitionRecord& out);
support::json::Value to_json(const AcquisitionRecord& in);

// acquisition.json: {"records": [...]}. The key is required; unknown keys are dropped; the
// document and each record may also be JSON arrays of their values in field order.
inline constexpr registry::Layout kAcquisitionFile{
    .name = "AcquisitionRegistry", .key = "records", .key_required = true};

class AcquisitionRegistry : public registry::File<AcquisitionRegistry, AcquisitionRecord,
                                                  AcquireError, kAcquisitionFile> {
 public:
  using File::File;
  // A missing file is an empty registry.
  using File::load;
  using File::save;

  const std::vector<AcquisitionRecord>& records() const { return items(); }

  // The first record of the pair, or null.
  using File::find;
  // A record stamped now replaces the first of its pair in place, or goes to the end.
  void upsert(std::string package_id, std::string version, std::string acquire_ref,
              std::optional<std::string> digest);
};

// A local package archive whose digest has been checked.
struct ResolvedArtifact {
  std::filesystem::path path;  // the `file` path unchanged, or the archive in the acquire cache
  std::string acquire_ref;     // the `file` text or the OCI reference, unchanged
  std::optional<std::string> digest;  // the acquisition's digest; none only for a file without one
  bool operator==(const ResolvedArtifact&) const = default;
};

// The archive that `spec` names: a local file used where it lies, or an OCI artifact served from
// `cache_dir` ("sha256/<hex>.zvpkg") or pulled into it with `oras pull <ref> -o <scratch>`.
// A pulled archive enters the cache only once its digest has been checked, and a cached one is
// checked again before it is returned.
std::expected<ResolvedArtifact, AcquireError> resolve_artifact(
    const config::AcquireSpec& spec, const std::filesystem::path& cache_dir);

// Succeeds when the SHA-256 of the regular file at `path` is `expected` exactly: "sha256:" and 64
// lower-case hexadecimal digits. Io or DigestMismatch otherwise.
std::expected<void, AcquireError> verify_digest(const std::filesystem::path& path,
                                                std::string_view expected);

}  // namespace zorvane_core::package::acquire
