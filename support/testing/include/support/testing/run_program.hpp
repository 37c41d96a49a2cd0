// Runs a program to its end with its standard output and standard error captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support::testing {

struct Ran {
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string argv0;                  // the program's argv[0]; empty: the program as given
  std::filesystem::path cwd;          // where it runs; empty: the current directory
  std::uint64_t file_size_limit = 0;  // when not 0, writes beyond this file size fail with EFBIG
  std::uint64_t stack_limit = 0;      // when not 0, the soft and hard limit of the stack size
  // Changes to the test's environment: a variable set to the value, or removed when it has none.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool inherit_stdin = false;  // the test's standard input; otherwise the null device
  // Closes every descriptor above 2 that the test runner left open, so that the descriptors the
  // program opens are numbered alike on every run.
  bool only_standard_streams = false;
};

// Runs `program` (looked up on the search path when it has no slash) with `args` after argv[0]
// and waits for it. Throws std::runtime_error when it cannot start a process at all; a program
// that cannot be executed ends with status 127.
Ran run_program(const std::string& program, const std::vector<std::string>& args,
                const RunOptions& options = {});

}  // namespace support::testing
