// A depth-first walk of a directory tree through open descriptors. Every entry is examined and
// opened relative to the descriptor of its directory, never again by name, so what a caller
// reads is what the walk checked, at any depth.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace support::walk {

enum class Type { Directory, Regular, Other };

struct Entry {
  std::string_view path;  // relative to the root, "/" between components; valid until next()
  Type type;
  bool link;           // the entry itself is a symbolic link
  struct stat status;  // of what the entry names: a followed link's target
  // Directory, Regular: open for reading, owned by the walk until next() (a regular file's
  // until take_file()); Other: -1
  int fd;
};

struct Options {
  // Links to directories and regular files are followed while what they lead to lies inside
  // `boundary` (the root when empty); one that leads outside is an error. Without it, or for a
  // link to anything else, a link is reported as Other and never opened.
  bool follow_links = false;
  std::filesystem::path boundary;
};

struct WalkError {
  enum class Kind {
    Open,         // the root, the boundary or an entry cannot be opened
    List,         // a directory's listing cannot be read
    Status,       // an entry's status cannot be read, or a followed link cannot be resolved
    LinkOutside,  // a followed link (or the root) leads outside the boundary
    LinkCycle,    // a directory is met again below itself
  };
  Kind kind;
  std::string path;   // relative to the root; empty for the root itself
  files::IoError io;  // Open, List, Status: the system's error

  // "cannot open {}: {}", "cannot list {}: {}", "cannot read the status of {}: {}",
  // "{}: symbolic link leads outside the walked tree", "directory link cycle at {}"; the root
  // is shown as ".".
  std::string message() const;
};

// The entries below a root directory, depth-first: each directory's entries in byte order of
// their names, a directory before what it holds. An entry that vanishes while the walk runs,
// or a followed link that leads nowhere, is left out; every other failure ends the walk.
class Walk {
 public:
  // Opens the root (links followed) and, with `follow_links`, the boundary.
  static std::expected<Walk, WalkError> open(const std::filesystem::path& root,
                                             Options options = {});
  Walk(Walk&&) noexcept = default;
  Walk& operator=(Walk&&) = delete;

  // The next entry; nothing once the walk is done. After an error the walk is done.
  std::expected<std::optional<Entry>, WalkError> next();
  // The directory that next() returned last is not entered.
  void skip();
  // The regular file that next() returned last, handed to the caller to close; invalid
  // otherwise.
  files::Fd take_file() { return std::move(file_); }

  // A listed name with the type that the listing gives for it.
  struct Name {
    std::string text;
    unsigned char type;
  };

 private:
  struct Frame {
    files::Fd fd;
    dev_t dev;
    ino_t ino;
    std::size_t path_length;  // of the directory's own path
    bool listed = false;
    std::vector<Name> names;
    std::size_t next = 0;
  };

  Walk(Options options, std::pair<dev_t, ino_t> boundary)
      : options_(std::move(options)), boundary_(boundary) {}
  std::expected<std::optional<Entry>, WalkError> advance();
  // Enters the directory open as `fd`, unless it is already on the current path.
  std::expected<std::optional<Entry>, WalkError> enter(files::Fd fd, const struct stat& st,
                                                       bool link);
  WalkError error(WalkError::Kind kind, int code) const;
  void end();

  Options options_;
  std::pair<dev_t, ino_t> boundary_;
  std::vector<Frame> frames_;
  std::string path_;
  files::Fd file_;           // the regular file that next() returned last
  bool enter_last_ = false;  // the top frame is the directory that next() returned last
};

}  // namespace support::walk
