// The governance core's full read of a package archive: the manifest, every reference file and
// every blob, in one pass. Nothing is validated or checked against a digest here.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "zvsdk-package/archive.hpp"

namespace zorvane_core::package::archive {

using zvsdk_package::archive::ArchiveError;
using zvsdk_package::archive::Blobs;
using zvsdk_package::archive::RefFiles;

// The manifest, the reference files by the name after "refs/" and the blobs by the name after
// "blobs/sha256/"; a regular entry named exactly "refs/" or "blobs/sha256/" is kept under the
// empty name. Keys are as the archive gives them: check them before using one as a path.
using FullPackage = zvsdk_package::archive::PackageContents;

// Whether the read also gives the digest of the whole file (FullPackage::file_digest), computed
// from the bytes it read the entries from.
enum class FileDigest { Skip, Compute };

// The bytes of the reference file named `name` (after "refs/"), when the archive holds one.
std::optional<std::string_view> ref_file(const RefFiles& refs, std::string_view name);

// Reads the regular file at `path`; a FIFO, a device or a directory is refused.
std::expected<FullPackage, ArchiveError> read_package_full(const std::filesystem::path& path,
                                                           FileDigest digest = FileDigest::Skip);

// The same read for a caller that needs no blob: blob entries are passed over unread, so memory
// holds only the manifest and the reference files (FullPackage::blobs stays empty).
std::expected<FullPackage, ArchiveError> read_package_without_blobs(
    const std::filesystem::path& path);

using zvsdk_package::archive::BlobSink;
using zvsdk_package::archive::StreamedPackage;
using zvsdk_package::archive::StreamError;

// The same read as one pass over the whole file, which it hashes (StreamedPackage::file_digest),
// each blob handed to `sink` as it is read and hashed on the way; memory holds only the manifest
// and the reference files. A system error reading the file is StreamError::Kind::Read.
std::expected<StreamedPackage, StreamError> read_package_streamed(const std::filesystem::path& path,
                                                                  BlobSink& sink);

}  // namespace zorvane_core::package::archive
