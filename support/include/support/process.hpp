// Child programs: started from an argument vector (never through a shell), found on PATH the way
// execvp finds them, with their output captured, inherited or discarded, and waited for.
//
// Every child starts with default signal dispositions, an empty signal mask and no descriptor of
// this process but its standard streams; the environment and working directory are inherited.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace support::process {

struct ProcessError {
  enum class Kind {
    NotFound,  // "program not found: {}" (no such file on PATH, or at the path given)
    Start,     // "cannot start {}: {}" (found but could not be executed, or no process)
    Wait,      // "cannot wait for {}: {}"
    Output,    // "cannot read the output of {}: {}"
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

struct Options {
  Input in = Input::Null;
  Output out = Output::Capture;
  Output err = Output::Capture;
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
  std::string out;  // empty unless captured
  std::string err;
};

class Child;

// Starts argv[0] with the rest of `argv` as its arguments. A name without "/" is looked up as
// find_program does; the child is started from exactly the file found.
std::expected<Child, ProcessError> spawn(std::span<const std::string> argv,
                                         const Options& options = {});

// A started child. It is never killed by this class; one that is not waited for is reaped only
// when this process ends.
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
  Child(std::string program, pid_t pid, int out, int err)
      : program_(std::move(program)), pid_(pid), out_fd_(out), err_fd_(err) {}
  // Reads what the streams hold; with `block`, until both are at their end.
  std::expected<void, ProcessError> drain(bool block);
  std::unexpected<ProcessError> fail(ProcessError::Kind kind, int code) const;

  std::string program_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<ExitStatus> status_;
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
