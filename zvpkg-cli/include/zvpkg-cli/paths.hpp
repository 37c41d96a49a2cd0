// The files each command works on, all fixed before it reads any.
//
// - inventory: `--inventory` as typed, else the default inventory path;
// - store: `--store-dir` as typed, else the default store path;
// - admission registry: `--admission` as typed, else "admission.json" beside the inventory;
// - authorization registry: "authorization.json" beside the inventory, whatever `--admission`;
// - acquisition registry and acquire cache: "acquisition.json" and "acquire-cache" beside the
//   inventory.
// "Beside" is the inventory path's parent directory: the empty path for a bare file name, so
// the registries are named relative to the working directory; "." for "" and "/". A default is
// computed, and the environment read, only when its option is absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zvpkg-cli/cmd/package.hpp"

namespace zvpkg::paths {

struct PlanPaths {
  std::string inventory;
  std::string store;
  std::string admission;
  std::string authorization;
  bool operator==(const PlanPaths&) const = default;
};

struct ApplyPaths {
  std::string inventory;
  std::string store;
  std::string admission;
  std::string authorization;
  std::string acquisition_registry;
  std::string acquire_cache;
  bool operator==(const ApplyPaths&) const = default;
};

// list and authorize.
struct RegistryPaths {
  std::string inventory;
  std::string admission;
  std::string authorization;
  bool operator==(const RegistryPaths&) const = default;
};

// show and render-nixos-handoff.
struct HandoffPaths {
  std::string inventory;
  std::string admission;
  std::string authorization;
  std::string acquisition_registry;
  bool operator==(const HandoffPaths&) const = default;
};

struct RegisterPaths {
  std::string inventory;
  std::string store;
  bool operator==(const RegisterPaths&) const = default;
};

struct CertifyPaths {
  std::string inventory;
  std::string admission;
  bool operator==(const CertifyPaths&) const = default;
};

std::string inventory_path(const std::optional<std::string>& option);
std::string store_path(const std::optional<std::string>& option);
std::string admission_path(const std::optional<std::string>& option, std::string_view inventory);
std::string authorization_path(std::string_view inventory);

// One per command that has files, in the order of its table: inventory first.
PlanPaths resolve(const cmd::package::PlanArgs& args);
ApplyPaths resolve(const cmd::package::ApplyArgs& args);
HandoffPaths resolve(const cmd::package::RenderNixosHandoffArgs& args);
RegistryPaths resolve(const cmd::package::PkgListArgs& args);
HandoffPaths resolve(const cmd::package::ShowArgs& args);
RegisterPaths resolve(const cmd::package::RegisterArgs& args);
CertifyPaths resolve(const cmd::package::CertifyArgs& args);
RegistryPaths resolve(const cmd::package::AuthorizeArgs& args);

}  // namespace zvpkg::paths
