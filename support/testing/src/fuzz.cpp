/*
 * Turns the bytes of one fuzz input into what a target reads: a named file in a scratch directory,
 * or the read end of a pipe that is already filled. A failure of the harness itself aborts the
 * process.
 */
#include "support/testing/fuzz.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/testing/temp_dir.hpp"

namespace support::testing::fuzz {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz target check failed: %s\n", what);
  std::abort();
}

const std::filesystem::path& scratch() {
  // Made at the first call and shared by the whole process; as_file overwrites a file of the same
  // name there.
  static const TempDir dir("zv-fuzz");
  return dir.path;
}

std::filesystem::path as_file(std::string_view bytes, std::string_view name) {
  std::filesystem::path path = scratch() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::abort();  // a harness that cannot write its input would test nothing
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The buffer iterators leave the stream's state alone, so this catches a file that could not be
  // opened.
  if (!in) std::abort();
  return text;
}

std::optional<Pipe> Pipe::holding(std::string_view bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  Pipe pipe(fds[0]);
  // A larger buffer only when needed: the kernel allocates all of it.
  int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (capacity > 0 && bytes.size() > static_cast<std::size_t>(capacity)) {
    capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  }
  // Decided before writing, because nothing reads yet and a blocking write into a full pipe would
  // hang. A refused resize leaves capacity at -1 and also yields nullopt.
  const bool fits = capacity > 0 && bytes.size() <= static_cast<std::size_t>(capacity);
  for (std::size_t done = 0; fits && done < bytes.size();) {
    ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  if (!fits) return std::nullopt;
  return pipe;
}

Pipe::~Pipe() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path Pipe::path() const {
  // Opening this path works only while the Pipe lives, since its destructor closes the descriptor.
  return "/proc/self/fd/" + std::to_string(fd_);
}

}  // namespace support::testing::fuzz
