// The program under test, run with its output captured.
#pragma once

#include <string>
#include <vector>

#include "support/testing/run_program.hpp"

namespace mntshift_test {

using Outcome = support::testing::Ran;

// Runs `path` (looked up on the search path when it has no slash) with `argv` (argv[0] included)
// and captures its standard output and error. Only the three standard streams reach it, whatever
// the test runner left open, so the descriptors it opens are numbered alike everywhere; its
// standard input is the test's own.
inline Outcome run_program(const std::string& path, const std::vector<std::string>& argv) {
  return support::testing::run_program(
      path, {argv.begin() + 1, argv.end()},
      {.argv0 = argv.front(), .inherit_stdin = true, .only_standard_streams = true});
}

// The built program.
inline std::string program_path() {
  return ZV_BIN_DIR "/mntshift";
}

}  // namespace mntshift_test
