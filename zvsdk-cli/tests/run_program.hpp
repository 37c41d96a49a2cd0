// Runs a program with captured standard output and standard error, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zvsdk_test {

struct Ran {
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `program` with `args` in `cwd` (the current directory when empty); standard input is
// the null device. A non-zero `file_size_limit` caps the size of every file the program writes
// (writes beyond it fail with EFBIG).
inline Ran run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd = {}, std::uint64_t file_size_limit = 0) {
  char dir_template[] = "/tmp/zvsdk-run.XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) return {};
  const std::filesystem::path out_path = std::filesystem::path(dir) / "out";
  const std::filesystem::path err_path = std::filesystem::path(dir) / "err";

  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (file_size_limit != 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(file_size_limit);
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  Ran ran;
  int wstatus = 0;
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    ran.status = WEXITSTATUS(wstatus);
  }
  ran.out = slurp(out_path);
  ran.err = slurp(err_path);
  std::filesystem::remove_all(dir);
  return ran;
}

inline Ran run_zvsdk(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                     std::uint64_t file_size_limit = 0) {
  return run_program(ZV_BIN_DIR "/zvsdk", args, cwd, file_size_limit);
}

}  // namespace zvsdk_test
