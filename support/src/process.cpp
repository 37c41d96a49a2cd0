/*
 * Starts a child process, captures its output through pipes and collects its exit status. spawn()
 * resolves the program, creates the pipes and forks; the child rearranges its descriptors and
 * signals and calls execve, while the parent reads a status pipe to learn whether that worked. The
 * returned Child owns the read ends: try_wait() and wait() empty them through drain() into
 * finished_ and reap the process, keeping the result in status_ because a process can be reaped
 * only once. run() is spawn() followed by wait().
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <tuple>
#include <vector>

extern char** environ;

namespace support::process {

namespace {

using Kind = ProcessError::Kind;

constexpr std::size_t kReadChunk = std::size_t{1} << 16;
// A check that must not block takes in at most this much before it returns.
constexpr std::size_t kNonBlockingBudget = std::size_t{1} << 20;

ProcessError error(Kind kind, std::string program, int code) {
  return ProcessError{kind, std::move(program), files::IoError::from_errno(code)};
}

// A pipe whose two ends lie above the standard streams, so that placing one end on descriptor 1
// or 2 of the child can never overwrite the other pipe's end, even when this process was started
// with a standard stream closed.
std::expected<std::pair<int, int>, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  for (int& end : ends) {
    // Descriptors 0 to 2 are moved to 3 or higher; with stdin closed, for example, pipe2 may
    // return 0 and 3, and only the 0 is replaced.
    if (end > STDERR_FILENO) continue;
    int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int code = errno;
    ::close(end);
    end = moved;
    if (moved < 0) {
      for (int other : ends) {
        if (other >= 0) ::close(other);
      }
      return std::unexpected(code);
    }
  }
  return std::pair{ends[0], ends[1]};
}

// The read and write ends of the pipes of one start, closed unless handed on.
struct Pipes {
  int out_read = -1, out_write = -1, err_read = -1, err_write = -1;
  int status_read = -1, status_write = -1;  // the child reports a failed exec through this
  ~Pipes() {
    for (int fd : {out_read, out_write, err_read, err_write, status_read, status_write}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Makes `source` (or the null device opened with `null_flags`, when `source` is negative) the
// descriptor `target`. Only calls that are safe between fork and exec.
bool place(int target, int source, int null_flags) {
  if (source < 0) {
    source = ::open("/dev/null", null_flags);
    if (source < 0) return false;
    // open() takes the lowest free number, which is target itself when that stream was closed; it
    // is then already in place.
    if (source == target) return true;
  }
  return ::dup2(source, target) == target;
}

// Both bounds are inclusive and an empty range is allowed: with the status pipe at 3, the call for
// 3 to 2 does nothing.
void close_from(int first, int last) {
  if (first > last) return;
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  // Older kernels: one by one, up to the highest descriptor this process may have.
  struct rlimit limit {};
  // rlim_cur is one past the highest descriptor allowed, hence the -1; the cap at 1 << 20 bounds
  // the loop under a huge limit.
  int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1
                : 65535;
  for (int fd = first; fd <= std::min(last, top); ++fd) ::close(fd);
}

[[noreturn]] void report_and_exit(int status_pipe) {
  // The retry loop below changes and tests errno, so the code to report is copied first.
  const int code = errno;
  while (::write(status_pipe, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the child, between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void exec_child(const char* file, char* const* argv, const Options& options,
                             const Pipes& pipes) {
  auto fail = [&] { report_and_exit(pipes.status_write); };
  // Handlers are reset by exec anyway; ignored signals would survive it.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }
  if (options.in == Input::Null && !place(STDIN_FILENO, -1, O_RDONLY)) fail();
  if (options.out != Output::Inherit &&
      !place(STDOUT_FILENO, options.out == Output::Capture ? pipes.out_write : -1, O_WRONLY)) {
    fail();
  }
  if (options.err != Output::Inherit &&
      !place(STDERR_FILENO, options.err == Output::Capture ? pipes.err_write : -1, O_WRONLY)) {
    fail();
  }
  // Whatever else this process has open (other threads' files included) stays out of the child;
  // the status pipe closes itself on exec.
  close_from(STDERR_FILENO + 1, pipes.status_write - 1);
  close_from(pipes.status_write + 1, INT_MAX);
  // The signal mask survives exec and spawn() blocked the signals before forking, so without this
  // the new program would start with them blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(file, argv, environ);
  report_and_exit(pipes.status_write);
}

}  // namespace

std::string ProcessError::message() const {
  switch (kind) {
    case Kind::NotFound:
      return fmt::format("program not found: {}", program);
    case Kind::Start:
      return fmt::format("cannot start {}: {}", program, system.text);
    case Kind::Wait:
      return fmt::format("cannot wait for {}: {}", program, system.text);
    case Kind::Output:
      return fmt::format("cannot read the output of {}: {}", program, system.text);
  }
  return system.text;
}

std::optional<int> ExitStatus::exit_code() const {
  if (!WIFEXITED(raw)) return std::nullopt;
  return WEXITSTATUS(raw);
}

std::optional<int> ExitStatus::signal() const {
  if (!WIFSIGNALED(raw)) return std::nullopt;
  return WTERMSIG(raw);
}

std::expected<std::filesystem::path, files::IoError> find_program(std::string_view name) {
  // A name with a slash is used as given and not checked here; a bad path shows up when execve
  // fails.
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  if (name.empty()) return std::unexpected(files::IoError::from_errno(ENOENT));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  bool denied = false;
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate;
    // An empty PATH entry means the current directory: "/bin::/opt" with the name ls tries
    // /bin/ls, then ls, then /opt/ls.
    if (!dir.empty()) {
      candidate.append(dir);
      candidate += '/';
    }
    candidate.append(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return std::filesystem::path(std::move(candidate));
      }
      // The search goes on after an unusable match, and EACCES is reported only if no later
      // directory has a usable one.
      denied = true;
    } else if (errno == EACCES) {
      denied = true;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(files::IoError::from_errno(denied ? EACCES : ENOENT));
}

std::expected<Child, ProcessError> spawn(std::span<const std::string> argv,
                                         const Options& options) {
  if (argv.empty()) return std::unexpected(error(Kind::Start, {}, EINVAL));
  const std::string& program = argv.front();
  auto file = find_program(program);
  if (!file) {
    const int code = file.error().code;
    return std::unexpected(error(code == ENOENT ? Kind::NotFound : Kind::Start, program, code));
  }

  Pipes pipes;
  for (auto [needed, read_end, write_end] :
       {std::tuple{options.out == Output::Capture, &pipes.out_read, &pipes.out_write},
        std::tuple{options.err == Output::Capture, &pipes.err_read, &pipes.err_write},
        std::tuple{true, &pipes.status_read, &pipes.status_write}}) {
    if (!needed) continue;
    auto ends = make_pipe();
    if (!ends) return std::unexpected(error(Kind::Start, program, ends.error()));
    std::tie(*read_end, *write_end) = *ends;
  }

  // Built before the fork since the child must not allocate; the pointers borrow from argv, and
  // the list ends in the null that execve requires.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // No handler of this process may run in the child before its dispositions are reset.
  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(file->c_str(), args.data(), options, pipes);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return std::unexpected(error(Kind::Start, program, fork_error));

  // The parent's copies of the write ends must go, or the reads below and in drain() would never
  // reach end of file.
  for (int* end : {&pipes.out_write, &pipes.err_write, &pipes.status_write}) {
    if (*end >= 0) ::close(*end);
    *end = -1;
  }
  // The status pipe closes without a word when exec succeeds.
  int code = 0;
  ssize_t got;
  while ((got = ::read(pipes.status_read, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  // The child has reported a failure and is exiting, so it is reaped here to leave no zombie
  // behind. A short read carries no usable code and becomes EIO.
  if (got > 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error(code == ENOENT ? Kind::NotFound : Kind::Start, program,
                                 got == sizeof code ? code : EIO));
  }

  Child child(program, pid, pipes.out_read, pipes.err_read);
  // The Child owns the read ends now; with -1 left here, the destructor of pipes skips them.
  pipes.out_read = pipes.err_read = -1;
  return child;
}

std::expected<Finished, ProcessError> run(std::span<const std::string> argv,
                                          const Options& options) {
  auto child = spawn(argv, options);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

Child::Child(Child&& other) noexcept
    : program_(std::move(other.program_)),
      pid_(other.pid_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      status_(other.status_),
      finished_(std::move(other.finished_)) {
  // Ownership of the pipe ends has moved: the source keeps -1 so that its destructor closes
  // nothing.
  other.out_fd_ = other.err_fd_ = -1;
  other.pid_ = -1;
}

// Releases the pipe ends only; it neither signals nor waits for the process.
Child::~Child() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::unexpected<ProcessError> Child::fail(ProcessError::Kind kind, int code) const {
  return std::unexpected(error(kind, program_, code));
}

// Reads both pipes into finished_ side by side, as a child stuck on writing to one full pipe would
// never close the other. With block it returns once both are at end of file; without, also as soon
// as nothing is ready or the budget is used up. Output taken so far is kept between calls.
std::expected<void, ProcessError> Child::drain(bool block) {
  std::vector<char> buffer;
  std::size_t taken = 0;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (!block && taken >= kNonBlockingBudget) return {};
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    const int ready = ::poll(fds, count, block ? -1 : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Kind::Output, errno);
    }
    if (ready == 0) return {};
    try {
      if (buffer.empty()) buffer.resize(kReadChunk);
      for (nfds_t i = 0; i < count; ++i) {
        // Any event counts, not just POLLIN: a hang-up alone is also settled by reading, which
        // then returns 0.
        if (fds[i].revents == 0) continue;
        // A reference to the member, so that setting it to -1 below takes the pipe out of later
        // polls.
        int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& sink = fds[i].fd == out_fd_ ? finished_.out : finished_.err;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return fail(Kind::Output, errno);
        }
        if (n == 0) {
          ::close(fd);
          fd = -1;
          continue;
        }
        sink.append(buffer.data(), static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
      }
    } catch (const std::bad_alloc&) {
      return fail(Kind::Output, ENOMEM);
    } catch (const std::length_error&) {
      return fail(Kind::Output, ENOMEM);
    }
  }
  return {};
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  // Makes room in the pipes, without which a child blocked on a full pipe would never be seen to
  // exit.
  if (auto drained = drain(false); !drained) return std::unexpected(drained.error());
  int raw = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return fail(Kind::Wait, errno);
  if (waited == 0) return std::nullopt;
  // Stored before the last drain, so a failure there does not lose it: a second waitpid for a
  // reaped child could not return it.
  status_ = ExitStatus{raw};
  // The process is gone, but its last output may still be in the pipes.
  if (auto drained = drain(true); !drained) return std::unexpected(drained.error());
  return status_;
}

std::expected<Finished, ProcessError> Child::wait() {
  // Draining comes before waitpid, since a child filling a pipe that nobody reads would never
  // exit.
  if (auto drained = drain(true); !drained) return std::unexpected(drained.error());
  if (!status_) {
    int raw = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0) return fail(Kind::Wait, errno);
    status_ = ExitStatus{raw};
  }
  finished_.status = *status_;
  // Moves the captured output out of the Child, so it can be had only once.
  return std::move(finished_);
}

}  // namespace support::process
