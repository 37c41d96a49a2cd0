// The Nix tools on a file that a test wrote: whether it parses, and the JSON of its value.
#pragma once

#include <filesystem>

#include "support/testing/run_program.hpp"

namespace support::testing {

// nix-instantiate --parse: status 0 when the file is a Nix expression.
Ran nix_parse(const std::filesystem::path& file);

// nix-instantiate --eval --strict --json: the value of the expression as JSON on `out`.
Ran nix_eval_json(const std::filesystem::path& file);

}  // namespace support::testing
