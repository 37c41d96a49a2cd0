{
  description = "planner - zorvane-sdk agent";

  inputs = {
    qel-nix.url = "git+ssh://git@git.ai-zorvane-os.org/platform/qel-nix.git";
    nixpkgs.follows = "qel-nix/nixpkgs";
  };

  outputs = { self, nixpkgs, ... }:
    let
      system = "x86_64-linux";
      pkgs = import nixpkgs { inherit system; };
    in
    {
      packages.${system}.default = pkgs.stdenvNoCC.mkDerivation {
        pname = "planner";
        version = "0.1.0";
        src = ./.;
        installPhase = ''
          mkdir -p $out/share/zorvane-sdk
          cp -R agent.toml modules ontology $out/share/zorvane-sdk/
        '';
      };
    };
}
