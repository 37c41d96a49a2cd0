// The package archive (.zvpkg): an uncompressed tar with GNU headers holding package.json, the
// reference files under "refs/", the directories "signatures/", "attestations/" and
// "blobs/sha256/", and content-addressed blobs under "blobs/sha256/".
//
// Writing is deterministic: fixed owner, modes and times, entries in a fixed order, so the same
// manifest, reference files and blobs always give the same bytes. Every entry name is checked
// before the output is touched, and the archive replaces the output file only once it is
// complete.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "support/files.hpp"

#include "zvsdk-package/content.hpp"
#include "zvsdk-package/model.hpp"

namespace zvsdk_package::archive {

// Reference name (the entry name after "refs/") to the file's bytes, in byte order of the names.
using RefFiles = std::map<std::string, std::string>;
// Blob key (the entry name after "blobs/sha256/") to the blob's bytes, in byte order of the keys:
// what a read that keeps the blobs gives back.
using Blobs = std::map<std::string, std::string>;
// Blob key to the blob's content, held in memory or in a file: what the writer takes.
using content::BlobSources;

struct ArchiveError {
  enum class Kind {
    Io,               // the file, or the tar layer: "io error: {}"
    Json,             // package.json does not decode: "json error: {}"
    MissingManifest,  // "missing package.json in archive"
  };
  Kind kind;
  std::string detail;  // Io and Json: the carried error's text

  std::string message() const;
  // The variant's name, with the carried error for Io and Json in parentheses, e.g.
  // Io(No such file or directory).
  std::string debug() const;
};

// What read_package gives back.
struct Package {
  model::ZvPackageManifest manifest;
  RefFiles ref_files;
};

// Writes package.json, one entry per reference file, the three directory entries and the two
// end blocks. The file gets permissions 0666 before the process's file-creation mask.
std::expected<void, ArchiveError> write_package(const model::ZvPackageManifest& manifest,
                                                const RefFiles& ref_files,
                                                const std::filesystem::path& output);

// As write_package, followed by one entry per blob under "blobs/sha256/". The content of a blob
// in a file is copied from it; a file that is no longer the one that was scanned (another
// file, another size or time) fails the write with Io naming it.
std::expected<void, ArchiveError> write_package_with_blobs(const model::ZvPackageManifest& manifest,
                                                           const RefFiles& ref_files,
                                                           const BlobSources& blobs,
                                                           const std::filesystem::path& output);
// The same for blobs whose bytes are all held in memory.
std::expected<void, ArchiveError> write_package_with_blobs(const model::ZvPackageManifest& manifest,
                                                           const RefFiles& ref_files,
                                                           const Blobs& blobs,
                                                           const std::filesystem::path& output);

// Reads the manifest and the reference files (blobs are skipped without being read). Keys are
// returned as they stand in the archive; see is_safe_relative_key before using one as a path.
std::expected<Package, ArchiveError> read_package(const std::filesystem::path& path);

// Which entries a read keeps besides package.json, and what it may read from. read_package uses
// the defaults; a reader that also needs the blobs asks for them here instead of walking the
// archive itself.
struct ReadRules {
  bool keep_blobs = false;  // regular "blobs/sha256/<key>" entries into `blobs`
  // A regular entry named exactly "refs/" (or "blobs/sha256/", with keep_blobs) is kept under
  // the empty key instead of being skipped.
  bool keep_empty_keys = false;
  // The archive must be a regular file: a FIFO, a device or a directory is refused with an
  // error instead of being waited on or read without end.
  bool regular_file_only = false;
  // The SHA-256 of the whole file is computed from the bytes this read takes in (skipped
  // entries are read rather than seeked past), so that the digest and the contents cannot come
  // from two different states of the file.
  bool file_digest = false;
};

struct PackageContents {
  model::ZvPackageManifest manifest;
  RefFiles ref_files;
  Blobs blobs;  // empty unless ReadRules::keep_blobs
  // With ReadRules::file_digest: "sha256:" and the 64 lower-case hexadecimal digits of the
  // whole file; otherwise empty.
  std::string file_digest;
};

// The one walk over an archive behind read_package: one sequential pass, skipped entries are
// seeked past, kept entries are read whole.
std::expected<PackageContents, ArchiveError> read_package_contents(
    const std::filesystem::path& path, const ReadRules& rules);

// Where a streaming read hands the content of each blob entry, piece by piece as it reads it.
// A sink keeps its own failures: the read goes on to the end of the file whatever they are.
class BlobSink {
 public:
  virtual ~BlobSink() = default;
  // A regular entry "blobs/sha256/<key>" begins, of the size its header gives. A key met again
  // replaces what the earlier entry of that key gave.
  virtual void begin(std::string_view key, std::uint64_t size) = 0;
  virtual void write(std::string_view bytes) = 0;
  // The entry's data is over: all of it, or what the file held of it (the read then fails).
  virtual void end() = 0;
};

// What a streaming read found of one blob key: its last entry's data as handed to the sink.
struct StreamedBlob {
  std::uint64_t size = 0;
  std::string digest;  // "sha256:" and the 64 lower-case hexadecimal digits of the data
  bool operator==(const StreamedBlob&) const = default;
};

struct StreamedPackage {
  model::ZvPackageManifest manifest;
  RefFiles ref_files;
  std::map<std::string, StreamedBlob> blobs;
  std::string file_digest;  // of the whole file, as for ReadRules::file_digest
};

// A streaming read that failed: the file could not be read (the system's error), or it was read
// and holds no readable package (the ArchiveError of read_package_contents).
struct StreamError {
  enum class Kind { Read, Package };
  Kind kind;
  support::files::IoError io;  // Read
  ArchiveError package;        // Package
};

// One sequential read of the whole file, which hashes all of it as it goes: the manifest and the
// reference files are kept (by the rules of read_package_contents, blobs always taken), and each
// blob's data goes to `sink` as it is read, hashed on the way; memory holds only the manifest,
// the reference files and one buffer. The file is read to its end even after a failure, so that
// a system error anywhere in it is the one reported, before any fault of the package.
std::expected<StreamedPackage, StreamError> read_package_stream(const std::filesystem::path& path,
                                                                const ReadRules& rules,
                                                                BlobSink& sink);

// True when an archive key can be joined below a directory without leaving it: not empty, no
// NUL byte, not absolute, and no ".", ".." or empty component ("a//b" and "a/" are refused).
bool is_safe_relative_key(std::string_view key);

}  // namespace zvsdk_package::archive
