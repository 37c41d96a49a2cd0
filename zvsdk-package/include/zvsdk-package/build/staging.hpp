// The module staging scan: a staging directory (semantic-module.toml, bin/, skills/) turned into
// content-addressed package content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/digest.hpp"
#include "zvsdk-manifest/model.hpp"
#include "zvsdk-package/content.hpp"
#include "zvsdk-package/model.hpp"

namespace zvsdk_package::build::staging {

// Reference name (without "refs/") to the file's bytes, in byte order of the names.
using RefFiles = std::map<std::string, std::string>;
// 64 lower-case hexadecimal digits of a blob's SHA-256 to its content, in byte order of the
// keys. The scan leaves every blob in its file: the archive writer copies it from there.
using Blobs = content::BlobSources;

// The blobs of a scan as it finds them, in the order found; sorted and de-duplicated once.
class BlobSet {
 public:
  void add(std::string key, content::Content content);
  // Every key once, with the content added first for it.
  Blobs take();

 private:
  std::vector<std::pair<std::string, content::Content>> items_;
};

struct StagingError {
  enum class Kind {
    ManifestNotFound,
    Io,
    TomlParse,
    BinMissing,
    BinCount,
    SkillMissing,
    SkillEmpty
  };
  Kind kind;
  std::string detail;       // Io: the error text; TomlParse: the reader's text; Skill*: the name
  std::uint64_t count = 0;  // BinCount: the number of executables found

  // "semantic-module.toml not found in staging directory", "io error: {}",
  // "toml parse error: {}", "bin/ directory missing but build.native_helper = true",
  // "bin/ must contain exactly one executable, found {}",
  // "skills/{}/ directory missing but declared in module.skills", "skills/{}/ is empty"
  std::string message() const;
};

struct StagedModule {
  zvsdk_manifest::model::SemanticModuleManifest manifest;
  std::vector<model::NativeBinaryRef> native_binaries;      // empty, or the one native executable
  std::vector<model::SkillAssetRef> skill_assets;           // one per entry of module.skills
  std::optional<model::RefDescriptor> native_binaries_ref;  // "refs/native_binaries.json"
  std::optional<model::RefDescriptor> skill_assets_ref;     // "refs/skill_assets.json"
  RefFiles ref_files;  // "native_binaries.json" and "skill_assets.json", as present
  Blobs blobs;         // one entry per distinct content, each in the file it was found in
};

// Reads the staging directory and checks it against its manifest; the first failure is returned.
// Only reads: nothing is created, changed or deleted.
std::expected<StagedModule, StagingError> scan_staging_dir(const std::filesystem::path& dir);

// Walks `dir` depth-first (entries of each directory in byte order of their names), appending
// one entry per regular file with its path relative to `root`, and adding each file's content
// to `blobs`. Each file is read once, hashed as it is read. Links are followed while their target
// stays inside `boundary` (the skill root when empty); a link leading outside it, or a cycle of
// directory links, is an Io error. Only an entry that vanishes during the walk, a link that leads
// nowhere, and what is neither a directory nor a regular file are left out; every other failure is
// an Io error.
std::expected<void, StagingError> collect_skill_files(const std::filesystem::path& root,
                                                      const std::filesystem::path& dir,
                                                      std::vector<model::SkillAssetEntry>& entries,
                                                      BlobSet& blobs,
                                                      const std::filesystem::path& boundary = {});

using support::digest::sha256_hex;

}  // namespace zvsdk_package::build::staging
