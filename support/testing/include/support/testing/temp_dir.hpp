// A fresh directory for one test, removed again with everything in it when the test ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace support::testing {

class TempDir {
 public:
  // Creates a new directory below the system's temporary directory, named `prefix` and a
  // unique suffix, readable and searchable by every user (mode 0755); throws std::runtime_error
  // when it cannot.
  explicit TempDir(std::string_view prefix = "zv-test");
  // Removes the directory and everything below it, also when a test took away its permissions.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path path;

  // How many entries the directory holds, not counting those further below.
  std::size_t entries() const;
};

}  // namespace support::testing
