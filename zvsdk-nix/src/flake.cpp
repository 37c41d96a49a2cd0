/*
 * Renders a project's flake.nix from a single fmt template whose package copies agent.toml,
 * modules and ontology into its output. The one-argument overload only supplies the configured
 * qel-nix URL and hands over to the two-argument one.
 */
#include "zvsdk-nix/flake.hpp"

#include <fmt/format.h>

#include "zvsdk-nix/config.hpp"

namespace zvsdk_nix::flake {

// fmt turns each doubled brace into one, so `${{system}}` comes out as `${system}` for Nix to
// expand; a single brace in the template would start a replacement field.
std::string render_flake(std::string_view name, std::string_view qel_nix_url) {
  // The values go in unchanged: the author edits the file from here.
  return fmt::format(
      "{{\n"
      "  description = \"{0} - zorvane-sdk agent\";\n"
      "\n"
      "  inputs = {{\n"
      "    qel-nix.url = \"{1}\";\n"
      "    nixpkgs.follows = \"qel-nix/nixpkgs\";\n"
      "  }};\n"
      "\n"
      "  outputs = {{ self, nixpkgs, ... }}:\n"
      "    let\n"
      "      system = \"x86_64-linux\";\n"
      "      pkgs = import nixpkgs {{ inherit system; }};\n"
      "    in\n"
      "    {{\n"
      "      packages.${{system}}.default = pkgs.stdenvNoCC.mkDerivation {{\n"
      "        pname = \"{0}\";\n"
      "        version = \"0.1.0\";\n"
      "        src = ./.;\n"
      "        installPhase = ''\n"
      "          mkdir -p $out/share/zorvane-sdk\n"
      "          cp -R agent.toml modules ontology $out/share/zorvane-sdk/\n"
      "        '';\n"
      "      }};\n"
      "    }};\n"
      "}}\n",
      name, qel_nix_url);
}

std::string render_flake(std::string_view name) {
  return render_flake(name, config::kQelNixUrl);
}

}  // namespace zvsdk_nix::flake
