#include "zorvane-core/package/archive.hpp"

namespace zorvane_core::package::archive {

std::expected<FullPackage, ArchiveError> read_package_full(const std::filesystem::path& path,
                                                           FileDigest digest) {
  return zvsdk_package::archive::read_package_contents(
      path, {.keep_blobs = true,
             .keep_empty_keys = true,
             .regular_file_only = true,
             .file_digest = digest == FileDigest::Compute});
}

}  // namespace zorvane_core::package::archive
