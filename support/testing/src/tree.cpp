/*
 * Builds files, directories and links for a test below the root of its temporary directory.
 * Ordinary entries go through full paths, while deep_file walks down one descriptor at a time to
 * get past the limit on path length.
 */
#include "support/testing/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace support::testing {

void Tree::file(const fs::path& rel, std::string_view bytes) const {
  fs::create_directories((root / rel).parent_path());
  std::ofstream out(root / rel, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Tree::dir(const fs::path& rel) const {
  fs::create_directories(root / rel);
}

void Tree::link(const fs::path& rel, const fs::path& target) const {
  fs::create_directories((root / rel).parent_path());
  fs::create_symlink(target, root / rel);
}

// Only one directory descriptor is held at a time: each level opens the next and closes its own.
std::string Tree::deep_file(const fs::path& rel, std::size_t depth, std::string_view bytes) const {
  dir(rel);
  auto fail = [](const std::string& what) {
    throw std::runtime_error(what + ": " + std::generic_category().message(errno));
  };
  int fd = ::open((root / rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + (root / rel).string());
  std::string path;
  for (std::size_t level = 0; level < depth; ++level) {
    std::string name = std::to_string(level);
    // Level 0 is "0" and 199 times 'd'. With the slash each level adds 201 bytes, so 21 levels
    // make 4221, more than a PATH_MAX of 4096.
    name.resize(200, 'd');
    // An existing directory is accepted, so a second call with the same `rel` reuses the chain and
    // overwrites deep.txt.
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + name);
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (sub < 0) fail("cannot open " + name);
    fd = sub;
    path += name + "/";
  }
  int out = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(fd);
  if (out < 0) fail("cannot create deep.txt");
  // A short write counts as a failure too.
  const bool written =
      ::write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(out);
  if (!written) fail("cannot write deep.txt");
  return path + "deep.txt";
}

}  // namespace support::testing
