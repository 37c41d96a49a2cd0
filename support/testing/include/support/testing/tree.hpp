// A file tree built by a test in a fresh temporary directory, removed again at the end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/testing/temp_dir.hpp"

namespace support::testing {

class Tree {
  TempDir dir_;  // first, so that it exists before `root` names it

 public:
  explicit Tree(std::string_view prefix = "zv-tree") : dir_(prefix), root(dir_.path) {}

  const std::filesystem::path root;

  // A regular file at `rel` holding exactly `bytes`, its parent directories created as needed.
  void file(const std::filesystem::path& rel, std::string_view bytes) const;
  // A directory at `rel`, with its parents.
  void dir(const std::filesystem::path& rel) const;
  // A symbolic link at `rel` whose text is `target`, its parent directories created as needed.
  void link(const std::filesystem::path& rel, const std::filesystem::path& target) const;
  // A file "deep.txt" holding `bytes` below `rel` (created as needed) through `depth` nested
  // directories with names of 200 bytes, so that its whole path can be longer than PATH_MAX and
  // only calls relative to a descriptor reach it. Returns its path relative to `rel`.
  std::string deep_file(const std::filesystem::path& rel, std::size_t depth,
                        std::string_view bytes) const;
};

}  // namespace support::testing
