// Where the bytes of a blob are: held in memory, or in a file that the staging scan hashed and
// the archive writer copies later. A file is identified by what the scan saw of it, so that a
// change between the scan and the copy is found instead of being packed under a stale digest.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "support/files.hpp"

namespace zvsdk_package::content {

// Device, inode, size and the modification and change times: writing to a file, truncating
// it or putting another file in its place changes at least one of them.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  static FileIdentity of(const struct stat& status);
  bool operator==(const FileIdentity&) const = default;
};

struct FileSource {
  std::string path;  // as the scan reached the file (kept as plain text: there may be many)
  FileIdentity identity;
  bool operator==(const FileSource&) const = default;
};

class Content {
 public:
  Content() = default;
  Content(std::string bytes) : source_(std::move(bytes)) {}
  Content(const char* bytes) : source_(std::string(bytes)) {}
  Content(FileSource file) : source_(std::move(file)) {}

  std::uint64_t size() const;
  // The bytes, when they are held in memory.
  const std::string* bytes() const { return std::get_if<std::string>(&source_); }
  // The file, when they are in one.
  const FileSource* file() const { return std::get_if<FileSource>(&source_); }

  bool operator==(const Content&) const = default;

 private:
  std::variant<std::string, FileSource> source_;
};

// Blob key (the 64 lower-case hexadecimal digits of the content's SHA-256) to its content, in
// byte order of the keys.
using BlobSources = std::map<std::string, Content>;

// Opens the files of sources for reading, whatever the length of their paths, and checks that
// each is still the file that was scanned; the error text names the file. The directories of
// the files stay open in between, `most_dirs` at most, so that a file is found by its own
// name in its directory.
class Opener {
 public:
  explicit Opener(std::size_t most_dirs = 256) : most_dirs_(most_dirs) {}
  std::expected<support::files::Fd, std::string> open_unchanged(const FileSource& source);

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::size_t most_dirs_;
  std::unordered_map<std::string, support::files::Fd, Hash, std::equal_to<>> dirs_;
};
// Checks the file open as `fd` against `source` again.
std::expected<void, std::string> check_unchanged(int fd, const FileSource& source);

}  // namespace zvsdk_package::content
