// Child programs: started from an argument vector (never through a shell), found on PATH the way
// execvp finds them, with their output captured, inherited or discarded, and waited for.
//
// A child starts clean: with default signal dispositions, an empty signal mask and no descriptor
// of this process but its standard streams. A child that is to carry on what this process was
// handed instead starts with the dispositions, the mask and the descriptors that this process
// had when it started (StartState). The environment and working directory are inherited.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace support::process {

struct ProcessError {
  enum class Kind {
    NotFound,  // "program not found: {}" (no such file on PATH, or at the path given)
    Start,     // "cannot start {}: {}" (found but could not be executed, or no process)
    Wait,      // "cannot wait for {}: {}"
    Output,    // "cannot read the output of {}: {}"
    Copy,      // "cannot write the output of {}: {}" (to the file given to copy it to)
  };
  Kind kind;
  std::string program;    // argv[0] as given
  files::IoError system;  // the system's error: for NotFound always ENOENT

  std::string message() const;
};

// Where a child's standard input comes from.
enum class Input { Null, Inherit };
// Where a child's standard output or standard error goes.
enum class Output { Capture, Inherit, Null };

// What this process was started with, as a child that carries it on gets it: the disposition of
// every signal (a handler counts as the default, as exec makes it), the signal mask, and the
// descriptors above the standard streams that were open and not marked close-on-exec, that is
// what the parent handed on.
struct StartState {
  // The state now. Take it first thing in main, before anything changes a disposition or the
  // mask, or opens a descriptor.
  static StartState capture();

  bool ignored(int sig) const;  // whether `sig` was ignored
  bool blocked(int sig) const;  // and whether it was blocked

  std::array<struct sigaction, NSIG> actions{};
  std::array<bool, NSIG> known{};  // the system gave the signal's disposition
  sigset_t mask{};
  std::vector<int> descriptors;  // ascending
};

// Captured streams keep all they carry unless told otherwise.
inline constexpr std::size_t kKeepAll = std::numeric_limits<std::size_t>::max();

struct Options {
  Input in = Input::Null;
  Output out = Output::Capture;
  Output err = Output::Capture;
  // Of each captured stream at most this many bytes are kept; the rest is still read to its
  // end, so the child never stalls on it, and only counted.
  std::size_t keep = kKeepAll;
  // When not negative, all of a captured standard output is also written to this descriptor
  // (open for writing; its position advances) as it comes, whatever `keep` says.
  int copy_out = -1;
  // When set, the child starts with this state instead of a clean start: the dispositions and
  // the mask are put back to it, its descriptors are kept, and every other descriptor above
  // the standard streams is closed.
  const StartState* inherit = nullptr;
};

// The raw wait status of a child that has ended.
struct ExitStatus {
  int raw = 0;

  bool success() const { return raw == 0; }  // exited with code 0
  std::optional<int> exit_code() const;      // none when a signal ended it
  std::optional<int> signal() const;         // the signal that ended it, if any
};

struct Finished {
  ExitStatus status;
  std::string out;  // empty unless captured; at most Options::keep bytes
  std::string err;
  std::uint64_t out_bytes = 0;  // how many bytes the stream carried, those not kept included
  std::uint64_t err_bytes = 0;
};

class Child;

// Starts argv[0] with the rest of `argv` as its arguments. A name without "/" is looked up as
// find_program does; the child is started from exactly the file found.
std::expected<Child, ProcessError> spawn(std::span<const std::string> argv,
                                         const Options& options = {});

// A started child. It is never killed by this class; one that is not waited for is reaped only
// when this process ends. A wait that fails on the output still reaps the child: when the
// streams cannot be read any more they are closed first, so that the child cannot stall on them;
// when the copy cannot be written the streams are read to their end and dropped.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Without blocking: the status once the child has ended, nothing while it runs. Captured
  // output that is ready is taken in first, so a chatty child cannot stall on a full pipe; once
  // the child has ended its output is read to the end (also from any program it left running
  // with the streams open).
  std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  // Reads the captured streams to their end, together, then waits for the child to end (also
  // right after try_wait saw the end, for the output). The output is handed over once.
  std::expected<Finished, ProcessError> wait();

 private:
  friend std::expected<Child, ProcessError> spawn(std::span<const std::string>, const Options&);
  Child(std::string program, pid_t pid, int out, int err, const Options& options)
      : program_(std::move(program)),
        pid_(pid),
        out_fd_(out),
        err_fd_(err),
        keep_(options.keep),
        copy_out_(options.copy_out) {}
  // Reads what the streams hold; with `block`, until both are at their end. A failure is kept
  // in failure_.
  void drain(bool block);
  void take(int& fd, std::string_view bytes);
  void close_streams();
  std::unexpected<ProcessError> fail(ProcessError::Kind kind, int code) const;

  std::string program_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::size_t keep_ = kKeepAll;
  int copy_out_ = -1;
  std::optional<ExitStatus> status_;
  std::optional<ProcessError> failure_;  // the first failure on the output
  Finished finished_;
};

// spawn, then wait.
std::expected<Finished, ProcessError> run(std::span<const std::string> argv,
                                          const Options& options = {});

// The file a name without "/" starts, as execvp finds it: each directory of PATH in order
// ("/bin:/usr/bin" when PATH is not set; an empty entry is the working directory), the first
// regular file there that this process may execute. None: ENOENT, or EACCES when a file of that
// name was found but none could be executed. A name with "/" is returned as it is, unchecked.
std::expected<std::filesystem::path, files::IoError> find_program(std::string_view name);

}  // namespace support::process
