// Install and removal of packages in the package store: one folder per package, the store root
// joined with the package id and then the version, and its record in the inventory.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane-core/package/archive.hpp"
#include "zorvane-core/package/inventory.hpp"
#include "zvsdk-package/content.hpp"

namespace zorvane_core::package::install {

// The package directory: `ZORVANE_PACKAGE_DIR` exactly as set (even empty) when it is valid
// UTF-8; otherwise the home directory joined with ".local/share/zorvane/packages". The home
// directory is `HOME` when it is set and valid UTF-8, else that of the current user's account
// entry, else "/tmp". The environment is read at every call.
std::string dirs_or_fallback();

// The home directory of the current user's account entry, when there is one that names a
// directory in UTF-8.
std::optional<std::string> account_home();

// The package directory joined with "store".
std::string default_store_path();

// The package directory joined with "inventory.json".
std::string default_inventory_path();

struct InstallError {
  enum class Kind {
    ReadPackage,         // "failed to read package: {}"
    Validation,          // "package validation failed: {}"
    Metadata,            // "metadata validation failed: {}"
    Inventory,           // "inventory error: {}"
    Io,                  // "io error: {}"
    BlobDigestMismatch,  // "blob digest mismatch for {}: expected {}, got {}" (label, declared,
                         // computed)
    MissingBlob,         // "missing blob in archive: {}" (declared digest)
    InvalidBlobIndex,    // "invalid blob index: {}"
    // The archive is not the one whose digest the caller checked: "digest mismatch for {}:
    // expected {}, got {}" (path, expected, computed), as acquisition words it.
    DigestMismatch,
  };
  Kind kind = Kind::Io;
  // ReadPackage, Validation, Metadata, InvalidBlobIndex: the lower error's message; Io: the
  // system's text; BlobDigestMismatch: the label; MissingBlob: the digest; DigestMismatch: the
  // archive path in display form.
  std::string text;
  std::string expected;                 // BlobDigestMismatch, DigestMismatch
  std::string actual;                   // BlobDigestMismatch, DigestMismatch
  inventory::InventoryError inventory;  // Inventory

  std::string message() const;
};

// Checks the archive, unpacks it into its package folder and adds its record to the inventory
// at `inventory_path`. The archive is read once, in one pass that hashes all of it and writes
// each blob into a staging folder of the store root as it goes; memory holds only the manifest
// and the reference files. Its digest, checked against `expected_digest` when one is given, is
// that of the bytes unpacked. Nothing is written outside the staging folder until the whole
// archive has been read and every check has passed; the folder is then completed and renamed
// into place, replacing whatever stood there. A failure before that leaves the store as it was,
// apart from the package id's folder.
std::expected<inventory::InstalledPackageRecord, InstallError> install_package(
    const std::filesystem::path& archive_path, const std::filesystem::path& inventory_path,
    const std::filesystem::path& store_root,
    std::optional<std::string_view> expected_digest = std::nullopt);

// Takes the package's record out of the inventory and deletes its folder, the record's
// `store_path`, when that is the package's own folder (ending in its id and version).
std::expected<inventory::InstalledPackageRecord, InstallError> remove_package(
    std::string_view package_id, std::optional<std::string_view> version,
    const std::filesystem::path& inventory_path);

// A blob as install unpacks it: its content, held in memory or in a file (the streaming read
// of the archive writes each blob into one), and its digest where that read computed it.
struct Blob {
  zvsdk_package::content::Content content;
  std::string digest;  // "sha256:" and 64 hexadecimal digits; empty: computed when needed
  bool given = false;  // the file was handed to the package folder whole: copies come next
};
// By the name after "blobs/sha256/".
using Blobs = std::map<std::string, Blob>;

// The package's native binary, from "native_binaries.json", as "bin/<name>" in `package_dir`
// with mode 0755; its path relative to the folder, or none without a binary. A blob in a file
// is handed on whole (linked) the first time it is used, and copied after that.
std::expected<std::optional<std::string>, InstallError> extract_native_binaries(
    const archive::RefFiles& ref_files, const std::filesystem::path& package_dir, Blobs& blobs);

// The skill assets listed in "skill_assets.json", as "skills/<skill_id>/<path>" in
// `package_dir`; "skills/" when the list is not empty, otherwise none.
std::expected<std::optional<std::string>, InstallError> extract_skill_assets(
    const archive::RefFiles& ref_files, const std::filesystem::path& package_dir, Blobs& blobs);

}  // namespace zorvane_core::package::install
