#include "support/testing/tree.hpp"

#include <fstream>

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

}  // namespace support::testing
