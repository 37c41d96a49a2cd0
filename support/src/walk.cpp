#include "support/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include <fmt/format.h>

namespace support::walk {

namespace {

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

// How entries are opened: never through a link (links are resolved first), never blocking on
// a FIFO or device that took a regular file's place.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

using files::Fd;

bool same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where a chain of links ends: the entry that is no link, by its directory and name.
struct Target {
  Fd owned;  // the directory, when the chain left the one it started in
  int dir;
  std::string name;
  struct stat status;
};

std::expected<std::string, int> read_link(int dir, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Follows the link `name` in `dir` link by link, the directories of each link's text resolved
// by the system, so that the entry it ends at is known by its own directory.
std::expected<Target, int> resolve(int dir, std::string name) {
  Target target{Fd(), dir, std::move(name), {}};
  for (int links = 0; links < kMaxLinks; ++links) {
    auto text = read_link(target.dir, target.name);
    if (!text) return std::unexpected(text.error());
    if (text->empty()) return std::unexpected(ENOENT);
    // "a/b/c" is c in a/b; a text that names a directory ("..", "a/", "/") is "." in it.
    std::string where;
    const std::size_t slash = text->rfind('/');
    std::string last = slash == std::string::npos ? *text : text->substr(slash + 1);
    if (slash != std::string::npos) where = text->substr(0, slash == 0 ? 1 : slash);
    if (last.empty() || last == "." || last == "..") {
      where = std::move(*text);
      last.assign(1, '.');
    }
    if (!where.empty()) {
      int fd = ::openat(target.dir, where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno);
      target.owned = Fd(fd);
      target.dir = fd;
    }
    target.name = std::move(last);
    if (::fstatat(target.dir, target.name.c_str(), &target.status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno);
    }
    if (!S_ISLNK(target.status.st_mode)) return target;
  }
  return std::unexpected(ELOOP);
}

// True when the directory open as `fd` is `boundary` or lies below it, climbing by ".." from
// the directory itself.
std::expected<bool, int> inside(int fd, std::pair<dev_t, ino_t> boundary) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  Fd owned;
  int current = fd;
  for (;;) {
    if (st.st_dev == boundary.first && st.st_ino == boundary.second) return true;
    Fd parent(::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return std::unexpected(errno);
    struct stat up {};
    if (::fstat(parent.get(), &up) != 0) return std::unexpected(errno);
    if (same(up, st)) return false;  // the top of the file system
    owned = std::move(parent);
    current = owned.get();
    st = up;
  }
}

// The names in the directory open as `fd`, "." and ".." left out, in byte order, each with the
// type that the listing gives (DT_UNKNOWN where the file system gives none).
std::expected<std::vector<Walk::Name>, int> list(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int code = errno;
    ::close(copy);
    return std::unexpected(code);
  }
  std::vector<Walk::Name> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.push_back({std::string(name), entry->d_type});
  }
  int code = errno;
  ::closedir(dir);
  if (code != 0) return std::unexpected(code);
  std::sort(names.begin(), names.end(),
            [](const Walk::Name& a, const Walk::Name& b) { return a.text < b.text; });
  return names;
}

}  // namespace

std::string WalkError::message() const {
  const std::string_view shown = path.empty() ? std::string_view(".") : std::string_view(path);
  switch (kind) {
    case Kind::Open:
      return fmt::format("cannot open {}: {}", shown, io.text);
    case Kind::List:
      return fmt::format("cannot list {}: {}", shown, io.text);
    case Kind::Status:
      return fmt::format("cannot read the status of {}: {}", shown, io.text);
    case Kind::LinkOutside:
      return fmt::format("{}: symbolic link leads outside the walked tree", shown);
    case Kind::LinkCycle:
      return fmt::format("directory link cycle at {}", shown);
  }
  return {};
}

std::expected<Walk, WalkError> Walk::open(const std::filesystem::path& root, Options options) {
  auto fail = [](WalkError::Kind kind, int code) {
    return std::unexpected(WalkError{kind, {}, files::IoError::from_errno(code)});
  };
  try {
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(WalkError::Kind::Open, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(WalkError::Kind::Status, errno);
    std::pair<dev_t, ino_t> boundary{st.st_dev, st.st_ino};
    if (options.follow_links && !options.boundary.empty()) {
      struct stat bst {};
      if (::stat(options.boundary.c_str(), &bst) != 0) return fail(WalkError::Kind::Open, errno);
      boundary = {bst.st_dev, bst.st_ino};
      auto in = inside(fd.get(), boundary);
      if (!in) return fail(WalkError::Kind::Status, in.error());
      if (!*in) return std::unexpected(WalkError{WalkError::Kind::LinkOutside, {}, {}});
    }
    Walk walk(std::move(options), boundary);
    walk.frames_.push_back(Frame{std::move(fd), st.st_dev, st.st_ino, 0});
    return walk;
  } catch (const std::bad_alloc&) {
    return fail(WalkError::Kind::Open, ENOMEM);
  }
}

void Walk::end() {
  file_.reset();
  frames_.clear();
  enter_last_ = false;
}

void Walk::skip() {
  if (!enter_last_) return;
  frames_.pop_back();
  enter_last_ = false;
}

WalkError Walk::error(WalkError::Kind kind, int code) const {
  return WalkError{kind, path_, code != 0 ? files::IoError::from_errno(code) : files::IoError{}};
}

std::expected<std::optional<Entry>, WalkError> Walk::next() {
  file_.reset();
  enter_last_ = false;
  try {
    auto entry = advance();
    if (!entry) end();
    return entry;
  } catch (const std::bad_alloc&) {
    end();
    return std::unexpected(
        WalkError{WalkError::Kind::List, {}, files::IoError::from_errno(ENOMEM)});
  }
}

std::expected<std::optional<Entry>, WalkError> Walk::advance() {
  using Kind = WalkError::Kind;
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    path_.resize(top.path_length);
    if (!top.listed) {
      auto names = list(top.fd.get());
      if (!names) return std::unexpected(error(Kind::List, names.error()));
      top.names = std::move(*names);
      top.listed = true;
    }
    if (top.next == top.names.size()) {
      frames_.pop_back();
      continue;
    }
    const Name& listed = top.names[top.next++];
    const std::string& name = listed.text;
    if (!path_.empty()) path_ += '/';
    path_ += name;

    // A directory or regular file that the listing names as such is opened at once, its
    // status taken from the open descriptor: one status call per entry. Should it have been
    // replaced since the listing, the careful way below takes over.
    if (listed.type == DT_REG || listed.type == DT_DIR) {
      const bool dir = listed.type == DT_DIR;
      Fd fd(::openat(top.fd.get(), name.c_str(), dir ? kDirectoryFlags : kFileFlags));
      if (fd) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(error(Kind::Status, errno));
        if (dir && S_ISDIR(st.st_mode)) return enter(std::move(fd), st, false);
        if (!dir && S_ISREG(st.st_mode)) {
          file_ = std::move(fd);
          return Entry{path_, Type::Regular, false, st, file_.get()};
        }
      } else if (errno == ENOENT) {
        continue;  // gone since the listing
      } else if (errno != ELOOP && errno != ENOTDIR) {
        return std::unexpected(error(Kind::Open, errno));
      }
    }

    struct stat st {};
    if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return std::unexpected(error(Kind::Status, errno));
    }
    const bool link = S_ISLNK(st.st_mode);
    std::optional<Target> target;
    if (link) {
      if (!options_.follow_links) return Entry{path_, Type::Other, true, st, -1};
      auto resolved = resolve(top.fd.get(), name);
      if (!resolved) {
        if (resolved.error() == ENOENT || resolved.error() == ENOTDIR) continue;  // leads nowhere
        return std::unexpected(error(Kind::Status, resolved.error()));
      }
      target = std::move(*resolved);
      st = target->status;
    }
    const int dir = target ? target->dir : top.fd.get();
    const char* leaf = target ? target->name.c_str() : name.c_str();

    if (S_ISDIR(st.st_mode)) {
      Fd fd(::openat(dir, leaf, kDirectoryFlags));
      if (fd.get() < 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(error(Kind::Open, errno));
      }
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(error(Kind::Status, errno));
      if (link) {
        auto in = inside(fd.get(), boundary_);
        if (!in) return std::unexpected(error(Kind::Status, in.error()));
        if (!*in) return std::unexpected(error(Kind::LinkOutside, 0));
      }
      return enter(std::move(fd), st, link);
    }
    if (S_ISREG(st.st_mode)) {
      Fd fd(::openat(dir, leaf, kFileFlags));
      if (fd.get() < 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(error(Kind::Open, errno));
      }
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(error(Kind::Status, errno));
      if (!S_ISREG(st.st_mode)) return Entry{path_, Type::Other, link, st, -1};  // replaced
      if (link) {
        auto in = inside(dir, boundary_);
        if (!in) return std::unexpected(error(Kind::Status, in.error()));
        if (!*in) return std::unexpected(error(Kind::LinkOutside, 0));
      }
      file_ = std::move(fd);
      return Entry{path_, Type::Regular, link, st, file_.get()};
    }
    return Entry{path_, Type::Other, link, st, -1};
  }
  return std::nullopt;
}

std::expected<std::optional<Entry>, WalkError> Walk::enter(Fd fd, const struct stat& st,
                                                           bool link) {
  for (const Frame& frame : frames_) {
    if (frame.dev == st.st_dev && frame.ino == st.st_ino) {
      return std::unexpected(error(WalkError::Kind::LinkCycle, 0));
    }
  }
  const int open_fd = fd.get();
  frames_.push_back(Frame{std::move(fd), st.st_dev, st.st_ino, path_.size()});
  enter_last_ = true;
  return Entry{path_, Type::Directory, link, st, open_fd};
}

}  // namespace support::walk
