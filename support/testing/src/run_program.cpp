/*
 * Starts a program with fork and exec, waits for it, and returns its exit status, signal, peak
 * memory and output. Output goes to temporary files rather than pipes, so the parent can wait
 * first and read afterwards without a full pipe stalling the program. Argument and environment
 * arrays are built before the fork, because the child may not allocate. A setup step that the
 * child checks and finds failed ends it with 127, the same status as a failed exec.
 */
#include "support/testing/run_program.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace support::testing {

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

std::string read_all(std::FILE* file) {
  std::string text;
  // The child wrote through the same open file description, so the offset stands at the end of its
  // output until it is moved back.
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

// The test's environment with the changes of `options`, as "NAME=value" texts.
std::vector<std::string> environment(const RunOptions& options) {
  std::vector<std::string> vars;
  for (char** var = environ; *var != nullptr; ++var) vars.emplace_back(*var);
  for (const auto& [name, value] : options.env) {
    // The '=' must follow the name directly: a change to PATH drops "PATH=/bin" but keeps
    // "PATHS=x". Erasing before adding leaves one entry per changed name, and the last change to a
    // name wins.
    std::erase_if(vars, [&name](const std::string& var) {
      return var.size() > name.size() && var.starts_with(name) && var[name.size()] == '=';
    });
    if (value) vars.push_back(name + "=" + *value);
  }
  return vars;
}

bool set_limit(int resource, std::uint64_t value) {
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(value);
  return ::setrlimit(resource, &limit) == 0;
}

// In the child, between fork and exec: only calls that are safe there, and _exit on failure.
[[noreturn]] void exec_child(const std::string& program, char* const* argv, char* const* envp,
                             const RunOptions& options, int in, int out, int err) {
  if (in >= 0) {
    if (::dup2(in, STDIN_FILENO) < 0) ::_exit(127);
  } else if (!options.inherit_stdin) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) ::_exit(127);
  }
  if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(127);
  if (options.only_standard_streams) ::close_range(3, ~0U, 0);
  // Relative paths here resolve against the test's directory, since the change to `cwd` comes
  // later.
  for (const auto& [number, path] : options.open_files) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) ::_exit(127);
    // If open already returned the wanted number, closing it would lose the file. Otherwise, for 5
    // when open gives 3, 3 is copied to 5 and closed.
    if (fd != number && (::dup2(fd, number) < 0 || ::close(fd) != 0)) ::_exit(127);
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
  if (options.file_size_limit != 0) {
    // By default this signal would kill the program at the limit; an ignored signal stays ignored
    // across exec, so the write fails instead.
    std::signal(SIGXFSZ, SIG_IGN);
    if (!set_limit(RLIMIT_FSIZE, options.file_size_limit)) ::_exit(127);
  }
  if (options.stack_limit != 0 && !set_limit(RLIMIT_STACK, options.stack_limit)) ::_exit(127);
  if (options.own_process_group && ::setpgid(0, 0) != 0) ::_exit(127);
  for (int sig : options.ignored_signals) std::signal(sig, SIG_IGN);
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  // Added to the inherited mask, which exec preserves.
  for (int sig : options.blocked_signals) ::sigaddset(&mask, sig);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::execvpe(program.c_str(), argv, envp);
  ::_exit(127);
}

}  // namespace

Ran run_program(const std::string& program, const std::vector<std::string>& args,
                const RunOptions& options) {
  File out(std::tmpfile());
  File err(std::tmpfile());
  if (!out || !err) throw std::runtime_error("cannot create the files for the program's output");

  std::vector<std::string> argv_text;
  argv_text.push_back(options.argv0.empty() ? program : options.argv0);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not grow from here on.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment(options);
  std::vector<char*> envp;
  for (std::string& var : env_text) envp.push_back(var.data());
  envp.push_back(nullptr);

  // The input goes into the pipe whole before the program starts, so nothing waits on it.
  int input[2] = {-1, -1};
  if (options.input) {
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("cannot create the input pipe");
    std::string_view rest = *options.input;
    ::fcntl(input[1], F_SETFL, O_NONBLOCK);
    // The non-blocking write fails once the pipe is full, instead of waiting for a reader that
    // does not exist yet.
    while (!rest.empty()) {
      const ssize_t n = ::write(input[1], rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("the program's input does not fit into a pipe");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(input[1]);
  }

  std::fflush(nullptr);  // nothing buffered in the test is written twice
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + program);
  if (pid == 0)
    exec_child(program, argv.data(), envp.data(), options, input[0], ::fileno(out.get()),
               ::fileno(err.get()));
  if (input[0] >= 0) ::close(input[0]);
  // Set on both sides, so that the group exists before the test signals it.
  if (options.own_process_group) ::setpgid(pid, pid);
  if (options.while_running) {
    try {
      options.while_running(pid);
    } catch (...) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie remains.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      throw;
    }
  }

  int status = 0;
  struct rusage usage {};
  pid_t waited;
  while ((waited = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  Ran ran;
  if (waited == pid) ran.max_rss_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
  // After a signal, status keeps its initial -1.
  if (waited == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  if (waited == pid && WIFSIGNALED(status)) ran.signal = WTERMSIG(status);
  ran.out = read_all(out.get());
  ran.err = read_all(err.get());
  return ran;
}

}  // namespace support::testing
