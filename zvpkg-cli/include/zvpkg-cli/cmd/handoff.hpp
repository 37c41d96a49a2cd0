// Arguments of `zvpkg render-nixos-handoff`.
#pragma once

#include <optional>
#include <string>

namespace zvpkg::cmd::handoff {

struct RenderNixosHandoffArgs {
  std::optional<std::string> inventory;
  std::optional<std::string> admission;
  std::optional<std::string> output;  // text, unlike the output directory of pull
  bool operator==(const RenderNixosHandoffArgs&) const = default;
};

}  // namespace zvpkg::cmd::handoff
