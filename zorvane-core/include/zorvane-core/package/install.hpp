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
#include "zorvane-core/package/identity.hpp"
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
// that of the bytes unpacked. With `expected_identity`, an archive that holds another package
// (another id or version) fails with `Io` "archive {} holds {}@{}, not {}@{}" right after the
// read. Nothing is written outside the staging folder until the whole archive has been read and
// every check has passed; the folder is then completed, flushed to disk and renamed into place,
// replacing a folder or a link that stood there (anything else there fails the install and
// stays). The folders that hold its name are flushed before the inventory is saved. A failure
// before the rename leaves the store as it was, apart from the package id's folder.
std::expected<inventory::InstalledPackageRecord, InstallError> install_package(
    const std::filesystem::path& archive_path, const std::filesystem::path& inventory_path,
    const std::filesystem::path& store_root,
    std::optional<std::string_view> expected_digest = std::nullopt,
    std::optional<identity::IdentityView> expected_identity = std::nullopt);

// Whether the record's folder is one that a removal from `store_root` deletes: true when its
// `store_path` is `store_root`/id/version (both made absolute against the working folder and
// normalised without resolving links); false when it is another path at which nothing exists,
// so that there is nothing to delete. Another path at which something exists is `Io` "package
// folder {} of {}@{} is not in the store {} of this run; run with the --store-dir it was
// installed into". For the store's own folder the way down is tried as remove_package takes it
// (the root, the id's folder, the version's entry), so that a removal that cannot get there
// fails here, before a caller changes anything.
std::expected<bool, InstallError> check_removal(const inventory::InstalledPackageRecord& record,
                                                const std::filesystem::path& store_root);

// Takes the package's record out of the inventory and deletes its folder below `store_root`,
// after check_removal. The folder is reached from the store root through descriptors and removed
// relative to them, so that no link below the root is followed: a link at the version's place,
// or inside the folder, is removed as a link, and a link at the id's place is an `Io` error. A
// folder missing on the way leaves nothing to delete; the record is taken out all the same.
std::expected<inventory::InstalledPackageRecord, InstallError> remove_package(
    std::string_view package_id, std::optional<std::string_view> version,
    const std::filesystem::path& inventory_path, const std::filesystem::path& store_root);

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
