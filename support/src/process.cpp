#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

// Whether an action ignores its signal. A handler does not survive exec: it counts as the
// default.
bool is_ignore(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// In the child, between fork and exec: async-signal-safe calls only, no allocation. `keep` (in
// ascending order) are the descriptors above the standard streams that stay open until exec.
[[noreturn]] void exec_child(const char* file, char* const* argv, const Options& options,
                             const Pipes& pipes, std::span<const int> keep) {
  auto fail = [&] { report_and_exit(pipes.status_write); };
  // Handlers are reset by exec anyway; ignored signals would survive it.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const StartState* state = options.inherit;
    if (state == nullptr) {
      ::sigaction(sig, &defaults, nullptr);
    } else if (state->known[sig]) {
      ::sigaction(sig, is_ignore(state->actions[sig]) ? &state->actions[sig] : &defaults, nullptr);
    }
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
  int from = STDERR_FILENO + 1;
  for (int fd : keep) {
    close_from(from, fd - 1);
    from = fd + 1;
  }
  close_from(from, INT_MAX);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, options.inherit != nullptr ? &options.inherit->mask : &none, nullptr);
  ::execve(file, argv, environ);
  report_and_exit(pipes.status_write);
}

// The descriptors above the standard streams that are open and handed on by exec.
std::vector<int> inheritable_descriptors() {
  std::vector<int> out;
  auto add = [&out](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.push_back(fd);
  };
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      int fd = -1;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
      if (ec != std::errc() || end != name.data() + name.size()) continue;
      if (fd > STDERR_FILENO && fd != own) add(fd);
    }
    ::closedir(dir);
  } else {
    // Without /proc: each number that this process may have open, up to a bound.
    struct rlimit limit {};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? std::min<rlim_t>(limit.rlim_cur, 1 << 16)
                           : 1 << 16;
    for (int fd = STDERR_FILENO + 1; fd < static_cast<int>(top); ++fd) add(fd);
  }
  std::sort(out.begin(), out.end());
  return out;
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
    case Kind::Copy:
      return fmt::format("cannot write the output of {}: {}", program, system.text);
  }
  return system.text;
}

StartState StartState::capture() {
  StartState state;
  for (int sig = 1; sig < NSIG; ++sig) {
    state.known[sig] = ::sigaction(sig, nullptr, &state.actions[sig]) == 0;
  }
  ::pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
  state.descriptors = inheritable_descriptors();
  return state;
}

bool StartState::ignored(int sig) const {
  return sig > 0 && sig < NSIG && known[sig] && is_ignore(actions[sig]);
}

bool StartState::blocked(int sig) const {
  return sig > 0 && sig < NSIG && sigismember(&mask, sig) == 1;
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

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // What stays open in the child until exec: the status pipe, and what it is to carry on.
  std::vector<int> keep = {pipes.status_write};
  if (options.inherit != nullptr) {
    keep.insert(keep.end(), options.inherit->descriptors.begin(),
                options.inherit->descriptors.end());
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    std::erase_if(keep, [](int fd) { return fd <= STDERR_FILENO; });
  }

  // No handler of this process may run in the child before its dispositions are reset.
  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(file->c_str(), args.data(), options, pipes, keep);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return std::unexpected(error(Kind::Start, program, fork_error));

  for (int* end : {&pipes.out_write, &pipes.err_write, &pipes.status_write}) {
    if (*end >= 0) ::close(*end);
    *end = -1;
  }
  // The status pipe closes without a word when exec succeeds.
  int code = 0;
  ssize_t got;
  while ((got = ::read(pipes.status_read, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error(code == ENOENT ? Kind::NotFound : Kind::Start, program,
                                 got == sizeof code ? code : EIO));
  }

  Child child(program, pid, pipes.out_read, pipes.err_read, options);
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
      keep_(other.keep_),
      copy_out_(other.copy_out_),
      status_(other.status_),
      failure_(std::move(other.failure_)),
      finished_(std::move(other.finished_)) {
  other.out_fd_ = other.err_fd_ = -1;
  other.pid_ = -1;
}

Child::~Child() {
  close_streams();
}

void Child::close_streams() {
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::unexpected<ProcessError> Child::fail(ProcessError::Kind kind, int code) const {
  return std::unexpected(error(kind, program_, code));
}

// Bytes read from one stream: counted, copied where standard output is copied, kept up to the
// bound. A failure to keep them closes the streams.
void Child::take(int& fd, std::string_view bytes) {
  const bool out = &fd == &out_fd_;
  std::string& sink = out ? finished_.out : finished_.err;
  (out ? finished_.out_bytes : finished_.err_bytes) += bytes.size();
  if (out && copy_out_ >= 0 && !failure_) {
    // From here on the rest is read and dropped, so that the child can run to its end.
    if (auto written = files::write_all(copy_out_, bytes); !written) {
      failure_ = error(Kind::Copy, program_, written.error().code);
    }
  }
  if (sink.size() >= keep_) return;
  try {
    sink.append(bytes.substr(0, keep_ - sink.size()));
  } catch (const std::bad_alloc&) {
    if (!failure_) failure_ = error(Kind::Output, program_, ENOMEM);
    close_streams();
  } catch (const std::length_error&) {
    if (!failure_) failure_ = error(Kind::Output, program_, ENOMEM);
    close_streams();
  }
}

void Child::drain(bool block) {
  std::array<char, kReadChunk> buffer;
  std::size_t taken = 0;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (!block && taken >= kNonBlockingBudget) return;
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    const int ready = ::poll(fds, count, block ? -1 : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (!failure_) failure_ = error(Kind::Output, program_, errno);
      close_streams();
      return;
    }
    if (ready == 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
      if (fd < 0) continue;  // closed after a failure meanwhile
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (!failure_) failure_ = error(Kind::Output, program_, errno);
        close_streams();
        return;
      }
      if (n == 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      take(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      taken += static_cast<std::size_t>(n);
    }
  }
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  drain(false);
  if (failure_) return std::unexpected(*failure_);
  int raw = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return fail(Kind::Wait, errno);
  if (waited == 0) return std::nullopt;
  status_ = ExitStatus{raw};
  drain(true);
  if (failure_) return std::unexpected(*failure_);
  return status_;
}

std::expected<Finished, ProcessError> Child::wait() {
  drain(true);
  if (!status_) {
    int raw = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0) return fail(Kind::Wait, errno);
    status_ = ExitStatus{raw};
  }
  if (failure_) return std::unexpected(*failure_);
  finished_.status = *status_;
  return std::move(finished_);
}

}  // namespace support::process
