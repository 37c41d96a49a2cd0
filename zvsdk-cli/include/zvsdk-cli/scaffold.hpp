// zvsdk new: lays out a fresh agent project with one semantic module.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "zvsdk-manifest/model.hpp"

namespace zvsdk_cli::scaffold {

struct NewRequest {
  std::string name;       // the agent's name, as typed
  std::string module_id;  // the module's id, as typed
  zvsdk_manifest::model::ModuleKind module_kind = zvsdk_manifest::model::ModuleKind::Work;
  std::string output;  // the project directory, as typed
};

struct ScaffoldError {
  enum class Kind {
    InvalidModuleId,  // the module id cannot be joined under modules/
    CreateDirectory,  // a directory of the tree cannot be created
    WriteFile,        // a template cannot be written
  };
  Kind kind;
  std::string value;   // InvalidModuleId: the id; otherwise the path
  std::string detail;  // InvalidModuleId: what is wrong with it; otherwise the system's text

  // "invalid module id \"{}\": {}", "cannot create directory {}: {}", "cannot write {}: {}"
  std::string message() const;
};

// Splits at "-" and "_", drops empty parts, upper-cases the first character of each part
// (full Unicode mapping, root locale) and joins the parts.
std::string to_capability_name(std::string_view module_id);

// The values that the templates carry, all computed from the request.
struct Derived {
  std::filesystem::path module_dir;  // <output>/modules/<module_id>
  std::string kind_word;             // "work", "control", "substrate"
  std::string capability;
  std::string skill;
  std::string qualified_module_id;
  std::string agent_id;
};
Derived derive(const NewRequest& request);

// Refuses a module id that would not stay under modules/: empty, absolute, or with a "." or
// ".." component.
std::expected<void, ScaffoldError> check_module_id(std::string_view module_id);

// Creates the tree and writes the templates; nothing is created when the module id is refused.
std::expected<void, ScaffoldError> create_project(const NewRequest& request);

// Runs the whole flow, prints its result or failure line, returns the process status.
int run(const NewRequest& request, std::ostream& out, std::ostream& err);

}  // namespace zvsdk_cli::scaffold
