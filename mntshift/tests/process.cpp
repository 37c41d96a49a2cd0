/*
 * Runs a program in a forked child whose standard output and error go to two temporary files, read
 * back once the child has ended. Files, unlike pipes, cannot fill up and block the child while the
 * parent only waits.
 */
#include "process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace mntshift_test {

namespace {

std::string read_all(std::FILE* file) {
  std::string text;
  // The child shares this file's offset and leaves it after its last write, so reading must
  // restart at the beginning.
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

}  // namespace

Outcome run_program(const std::string& path, const std::vector<std::string>& argv) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) throw std::runtime_error("tmpfile failed");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    // Only the three standard streams reach the program, whatever the test runner left open, so
    // the descriptors it opens are numbered alike everywhere.
    ::close_range(3, ~0U, 0);
    ::execvp(path.c_str(), args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  Outcome outcome;
  // A program killed by a signal gives -1; one that could not be executed gives the child's 127.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = read_all(out);
  outcome.err = read_all(err);
  std::fclose(out);
  std::fclose(err);
  return outcome;
}

}  // namespace mntshift_test
