#pragma once

#include <string>
#include <vector>

namespace mntshift_test {

// What a finished program left behind.
struct Outcome {
  int status = -1;  // exit code, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs `path` (looked up on the search path when it has no slash) with `argv` (argv[0] included)
// and captures its standard output and error.
Outcome run_program(const std::string& path, const std::vector<std::string>& argv);

// The built program.
inline std::string program_path() {
  return ZV_BIN_DIR "/mntshift";
}

}  // namespace mntshift_test
