// Runs a program to its end with its standard output and standard error captured.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support::testing {

struct Ran {
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
  std::uint64_t max_rss_kib = 0;  // the peak resident memory of the program or of any it waited for
};

struct RunOptions {
  std::string argv0;                  // the program's argv[0]; empty: the program as given
  std::filesystem::path cwd;          // where it runs; empty: the current directory
  std::uint64_t file_size_limit = 0;  // when not 0, writes beyond this file size fail with EFBIG
  std::uint64_t stack_limit = 0;      // when not 0, the soft and hard limit of the stack size
  // Changes to the test's environment: a variable set to the value, or removed when it has none.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool inherit_stdin = false;  // the test's standard input; otherwise the null device
  // When set, standard input is a pipe that holds these bytes and then ends (at most what a pipe
  // holds, 64 KiB).
  std::optional<std::string> input;
  // Closes every descriptor above 2 that the test runner left open, so that the descriptors the
  // program opens are numbered alike on every run.
  bool only_standard_streams = false;
  // Files the program starts with open for appending (created when missing), each as the
  // descriptor given beside it, after only_standard_streams has closed the rest.
  std::vector<std::pair<int, std::filesystem::path>> open_files;
  // The program leads a process group of its own (its id is the program's), so that a test can
  // signal the whole group as a terminal does.
  bool own_process_group = false;
  // Signals the program starts with ignored, and with blocked.
  std::vector<int> ignored_signals;
  std::vector<int> blocked_signals;
  // Called with the program's process id once it has started; the program is waited for after
  // it returns.
  std::function<void(pid_t)> while_running;
};

// Runs `program` (looked up on the search path when it has no slash) with `args` after argv[0]
// and waits for it. A program ended by a signal has status -1 and `signal` set. Throws
// std::runtime_error when it cannot start a process at all; a program that cannot be executed ends
// with status 127.
Ran run_program(const std::string& program, const std::vector<std::string>& args,
                const RunOptions& options = {});

}  // namespace support::testing
