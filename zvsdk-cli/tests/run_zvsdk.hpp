// The built zvsdk program run with captured standard output and standard error, for the
// end-to-end tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/testing/run_program.hpp"

namespace zvsdk_test {

using support::testing::Ran;
using support::testing::run_program;

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs zvsdk with `args` in `cwd` (the current directory when empty); standard input is the
// null device. A non-zero `file_size_limit` caps the size of every file the program writes
// (writes beyond it fail with EFBIG).
inline Ran run_zvsdk(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                     std::uint64_t file_size_limit = 0) {
  return run_program(ZV_BIN_DIR "/zvsdk", args, {.cwd = cwd, .file_size_limit = file_size_limit});
}

}  // namespace zvsdk_test
