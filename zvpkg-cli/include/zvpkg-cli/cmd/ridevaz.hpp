// Arguments of `zvpkg push` and `pull`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zvpkg::cmd::ridevaz {

struct PushArgs {
  std::filesystem::path file;  // as typed, any bytes, never empty
  std::optional<std::string> package_id;
  std::optional<std::string> version;
  std::optional<std::string> kind;
  std::vector<std::string> capabilities;  // one per --capability, in command-line order
  std::optional<std::string> source_revision;
  bool operator==(const PushArgs&) const = default;
};

struct PullArgs {
  std::string package_ref;
  std::optional<std::filesystem::path> output;  // a directory; any bytes, never empty
  bool operator==(const PullArgs&) const = default;
};

}  // namespace zvpkg::cmd::ridevaz
