// The two hand-written manifests: `semantic-module.toml` (SemanticModuleManifest) and
// `agent.toml` (AgentManifest), with the governance section that both share.
//
// Strings and lists are kept exactly as the file gives them: nothing is trimmed, case-folded or
// de-duplicated. Fields stand in declaration order, which is the order of positional reading and
// of the missing-key checks. Undeclared keys are skipped at every level.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/toml_error.hpp"

namespace zvsdk_manifest::model {

enum class ModuleKind { Work, Control, Substrate };

// "work", "control", "substrate".
std::string_view to_string(ModuleKind kind);

// `[module]`
struct ModuleSection {
  std::string id;                         // required
  std::string version;                    // required
  ModuleKind kind = ModuleKind::Work;     // required
  std::vector<std::string> capabilities;  // required
  std::vector<std::string> skills;        // default: empty
  bool operator==(const ModuleSection&) const = default;
};

// `[ontology]`
struct OntologySection {
  std::string context;  // required
  std::string type;     // required
  bool operator==(const OntologySection&) const = default;
};

// `[build]`
struct BuildSection {
  bool wasm = false;           // required
  bool native_helper = false;  // default: false
  bool operator==(const BuildSection&) const = default;
};

// `[io]`
struct IoSection {
  std::vector<std::string> inputs;   // default: empty
  std::vector<std::string> outputs;  // default: empty
  bool operator==(const IoSection&) const = default;
};

// `[runtime]`
struct RuntimeSection {
  std::optional<std::string> llm_backend;      // optional (required by position)
  std::optional<std::string> llm_model_class;  // optional (required by position)
  bool operator==(const RuntimeSection&) const = default;
};

// `[governance]` of either manifest. Every field may be left out.
struct GovernanceSection {
  std::optional<std::string> package_role;
  std::optional<std::string> identity_scope;
  std::optional<std::string> source_owner_repo;
  std::optional<std::string> tenant_id;
  std::optional<std::string> workspace_scope;
  std::optional<std::string> repo_scope;
  std::vector<std::string> overlay_of;  // default: empty
  bool operator==(const GovernanceSection&) const = default;
};

// The whole `semantic-module.toml`.
struct SemanticModuleManifest {
  ModuleSection module;                         // required
  OntologySection ontology;                     // required
  BuildSection build;                           // required
  std::optional<IoSection> io;                  // default: none
  std::optional<RuntimeSection> runtime;        // default: none
  std::optional<GovernanceSection> governance;  // default: none
  bool operator==(const SemanticModuleManifest&) const = default;
};

// `[agent]`
struct AgentSection {
  std::string id;                         // required
  std::string version;                    // required
  std::string category;                   // required
  std::vector<std::string> capabilities;  // required
  bool operator==(const AgentSection&) const = default;
};

// One `[[modules]]` entry.
struct AgentModuleRef {
  std::string id;  // required
  bool operator==(const AgentModuleRef&) const = default;
};

// The whole `agent.toml`.
struct AgentManifest {
  AgentSection agent;                           // required
  std::vector<AgentModuleRef> modules;          // required
  std::optional<GovernanceSection> governance;  // default: none
  bool operator==(const AgentManifest&) const = default;
};

using ReadError = support::toml::ReadError;

// Reading from the manifest's text. The result is the whole record or the first reading error.
std::expected<SemanticModuleManifest, ReadError> read_module_manifest(std::string_view text);
std::expected<AgentManifest, ReadError> read_agent_manifest(std::string_view text);

// Reading a manifest file: the file cannot be read, or its text does not read.
struct ManifestFileError {
  enum class Kind { Io, Toml };
  Kind kind = Kind::Io;
  std::string detail;  // the system's text, or the reading error's message
  // "io error: {}" or "toml parse error: {}".
  std::string message() const;
};

std::expected<SemanticModuleManifest, ManifestFileError> read_module_manifest_file(
    const std::filesystem::path& path);
std::expected<AgentManifest, ManifestFileError> read_agent_manifest_file(
    const std::filesystem::path& path);

}  // namespace zvsdk_manifest::model
