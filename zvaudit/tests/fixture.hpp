// Small helpers of the audit tool's tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/files.hpp"
#include "support/testing/tree.hpp"

namespace zvaudit_test {

inline std::string read_text(const std::filesystem::path& path) {
  auto text = support::files::read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string() + ": " + text.error().text);
  return *text;
}

// The permission bits of a file or folder.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return st.st_mode & 07777;
}

// A shell script at `rel` in the tree, executable.
inline std::filesystem::path script(const support::testing::Tree& tree,
                                    const std::filesystem::path& rel, std::string_view body) {
  tree.file(rel, "#!/bin/sh\n" + std::string(body));
  const std::filesystem::path path = tree.root / rel;
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path.string());
  return path;
}

}  // namespace zvaudit_test
