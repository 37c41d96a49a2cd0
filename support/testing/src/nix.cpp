/*
 * Runs nix-instantiate on a file through run_program, either to parse it only or to evaluate it
 * strictly as JSON.
 */
#include "support/testing/nix.hpp"

namespace support::testing {

Ran nix_parse(const std::filesystem::path& file) {
  return run_program("nix-instantiate", {"--parse", file.string()});
}

Ran nix_eval_json(const std::filesystem::path& file) {
  return run_program("nix-instantiate", {"--eval", "--strict", "--json", file.string()});
}

}  // namespace support::testing
