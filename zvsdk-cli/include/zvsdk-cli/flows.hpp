// The command flows of zvsdk: check, export-admission-bundle, pack, inspect and verify, and the
// manifest loaders they share. Each flow returns its result line or the error that ends it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "zvsdk-cli/command_line.hpp"
#include "zvsdk-manifest/model.hpp"
#include "zvsdk-package/model.hpp"

namespace zvsdk_cli::flows {

struct FlowError {
  enum class Kind {
    CannotRead,          // a manifest file cannot be read (or is not UTF-8)
    CannotParse,         // a manifest is not valid TOML of its type
    Validation,          // validate_bundle or validate_module
    NoModuleOrAgent,     // pack without --module and --agent
    TooManyModules,      // module-only pack with several --module values
    StagingScan,         // build_native_module_package
    PackageValidation,   // validate_package while packing
    CannotWrite,         // the result file cannot be written
    ReadPackage,         // read_package
    PackageInvalid,      // validate_package while verifying
    MetadataValidation,  // validate_metadata_refs
  };
  Kind kind;
  std::string path;         // CannotRead, CannotParse, CannotWrite: the file
  std::string detail;       // the carried error's text
  std::uint64_t count = 0;  // TooManyModules: the number of --module values

  // "cannot read {}: {}", "cannot parse {}: {}", "validation failed: {}",
  // "error: must provide --module or --agent",
  // "module-only pack requires exactly one --module (got {})", "staging scan failed: {}",
  // "package validation failed: {}", "cannot write {}: {}", "failed to read package: {}",
  // "package invalid: {}", "metadata validation failed: {}"
  std::string message() const;
};

// Reads and parses the agent manifest file.
std::expected<zvsdk_manifest::model::AgentManifest, FlowError> read_agent(const std::string& path);
// Reads and parses each module manifest file in order; the first failure ends the loading.
std::expected<std::vector<zvsdk_manifest::model::SemanticModuleManifest>, FlowError>
read_module_manifests(const std::vector<std::string>& paths);

// The directory that a pack --module value names: the value itself, or the parent directory
// of a path whose extension is exactly "toml" (an empty parent is the working directory,
// returned as the empty path).
std::filesystem::path module_directory(const std::string& value);

// The lines that inspect prints for a package.
std::string describe_package(const zvsdk_package::model::ZvPackageManifest& manifest,
                             const std::map<std::string, std::string>& ref_files);

std::expected<std::string, FlowError> check(const command_line::Check& args);
std::expected<std::string, FlowError> export_admission_bundle(
    const command_line::ExportAdmissionBundle& args);
// Warnings go to `err`. `after_scan`, when given, runs between the staging scan of a native
// module and the writing of its archive: a seam for tests that change the files in between.
std::expected<std::string, FlowError> pack(const command_line::Pack& args, std::ostream& err,
                                           const std::function<void()>& after_scan = {});
std::expected<std::string, FlowError> inspect(const command_line::Inspect& args);
std::expected<std::string, FlowError> verify(const command_line::Verify& args);

}  // namespace zvsdk_cli::flows
