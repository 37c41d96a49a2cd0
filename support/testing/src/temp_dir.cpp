#include "support/testing/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace support::testing {

namespace {

fs::path make_dir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a directory " + pattern + ": " +
                             std::generic_category().message(errno));
  }
  // mkdtemp makes it private to the owner; a test that runs part of itself as another user
  // needs to reach inside, as in a directory made the ordinary way.
  fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return pattern;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : path(make_dir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

std::size_t TempDir::entries() const {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), {}));
}

}  // namespace support::testing
