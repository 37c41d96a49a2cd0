// The Nix flake of a scaffolded agent project.
#pragma once

#include <string>
#include <string_view>

namespace zvsdk_nix::flake {

// flake.nix for the project of agent `name` (inserted as given, twice), with the qel-nix input
// at `qel_nix_url`.
std::string render_flake(std::string_view name, std::string_view qel_nix_url);

// The same with the qel-nix URL configured in this build.
std::string render_flake(std::string_view name);

}  // namespace zvsdk_nix::flake
