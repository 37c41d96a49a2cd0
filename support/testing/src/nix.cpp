#include "support/testing/nix.hpp"

namespace support::testing {

// Parsing and evaluating need no store: the dummy store keeps nix-instantiate away from the
// store's database, which tests running side by side would otherwise find busy.

Ran nix_parse(const std::filesystem::path& file) {
  return run_program("nix-instantiate", {"--store", "dummy://", "--parse", file.string()});
}

Ran nix_eval_json(const std::filesystem::path& file) {
  return run_program("nix-instantiate",
                     {"--store", "dummy://", "--eval", "--strict", "--json", file.string()});
}

}  // namespace support::testing
