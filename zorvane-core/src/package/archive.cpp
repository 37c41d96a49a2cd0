/*
 * Wraps the archive reader with fixed rules: each read keeps empty keys and accepts regular files
 * only, while blob and digest handling differ.
 */
#include "zorvane-core/package/archive.hpp"

namespace zorvane_core::package::archive {

// The returned view points at text held by refs, so refs must outlive it.
std::optional<std::string_view> ref_file(const RefFiles& refs, std::string_view name) {
  auto found = refs.find(std::string(name));
  if (found == refs.end()) return std::nullopt;
  return found->second;
}

// The file digest is requested only for FileDigest::Compute.
std::expected<FullPackage, ArchiveError> read_package_full(const std::filesystem::path& path,
                                                           FileDigest digest) {
  return zvsdk_package::archive::read_package_contents(
      path, {.keep_blobs = true,
             .keep_empty_keys = true,
             .regular_file_only = true,
             .file_digest = digest == FileDigest::Compute});
}

// Leaves keep_blobs and file_digest at the reader's defaults.
std::expected<FullPackage, ArchiveError> read_package_without_blobs(
    const std::filesystem::path& path) {
  return zvsdk_package::archive::read_package_contents(
      path, {.keep_empty_keys = true, .regular_file_only = true});
}

// Takes a sink that the caller owns and reports StreamError instead of ArchiveError.
std::expected<StreamedPackage, StreamError> read_package_streamed(const std::filesystem::path& path,
                                                                  BlobSink& sink) {
  return zvsdk_package::archive::read_package_stream(
      path, {.keep_empty_keys = true, .regular_file_only = true}, sink);
}

}  // namespace zorvane_core::package::archive
