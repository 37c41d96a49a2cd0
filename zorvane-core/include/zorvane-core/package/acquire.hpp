// Artifact acquisition: a package archive from a local file or an OCI registry, the acquire
// cache that holds pulled archives, and the acquisition registry that records where each
// installed package came from.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane-core/package/registry.hpp"

namespace zorvane_core::package::acquire {

// "acquire-cache" in the directory of `inventory_path` ("." when the path has no parent).
std::string default_acquire_cache_dir(std::string_view inventory_path);

// "acquisition.json" in the directory of `inventory_path` ("." when the path has no parent).
std::string default_acquisition_registry_path(std::string_view inventory_path);

struct AcquireError {
  enum class Kind {
    Io,    // "io error: {}"
    Json,  // "json error: {}"
  };
  Kind kind = Kind::Io;
  std::string text;  // Io: the system's text; Json: the JSON reader's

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

// acquisition.json: {"records": [...]}. The key is required; unknown keys are dropped; the
// document and each record may also be JSON arrays of their values in field order.
class AcquisitionRegistry {
 public:
  AcquisitionRegistry() = default;
  explicit AcquisitionRegistry(std::vector<AcquisitionRecord> records);

  // A missing file is an empty registry.
  static std::expected<AcquisitionRegistry, AcquireError> load(const std::filesystem::path& path);
  std::expected<void, AcquireError> save(const std::filesystem::path& path) const;

  const std::vector<AcquisitionRecord>& records() const { return records_.items(); }

  // The first record of the pair, or null.
  const AcquisitionRecord* find(std::string_view package_id, std::string_view version) const;
  // A record stamped now replaces the first of its pair in place, or goes to the end.
  void upsert(std::string package_id, std::string version, std::string acquire_ref,
              std::optional<std::string> digest);

 private:
  struct Format;
  registry::RecordList<AcquisitionRecord> records_;
};

}  // namespace zorvane_core::package::acquire
