// Arguments of `zvpkg register`, `certify` and `authorize`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zvpkg::cmd::lifecycle {

struct RegisterArgs {
  std::filesystem::path file;  // as typed, any bytes, never empty
  std::optional<std::string> inventory;
  std::optional<std::string> store_dir;
  bool operator==(const RegisterArgs&) const = default;
};

struct CertifyArgs {
  std::string package_id;
  std::string version;
  std::optional<std::string> inventory;
  std::optional<std::string> admission;
  std::string policy_basis;
  std::string reason;
  bool operator==(const CertifyArgs&) const = default;
};

struct AuthorizeArgs {
  std::string package_id;
  std::string version;
  std::optional<std::string> inventory;
  std::optional<std::string> admission;
  std::optional<std::string> resource_profile;
  std::vector<std::string> capabilities;  // one per --capability, in command-line order
  bool operator==(const AuthorizeArgs&) const = default;
};

}  // namespace zvpkg::cmd::lifecycle
