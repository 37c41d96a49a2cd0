/*
 * Reopens files recorded by an earlier scan and refuses any whose identity has changed, so that
 * content is read from the file that was scanned. Opener splits the path, reuses an open
 * descriptor for its directory, opens the name beneath it and passes the new descriptor to
 * check_unchanged. Failures come back as text that starts with the file's path.
 */
#include "zvsdk-package/content.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace zvsdk_package::content {

namespace {

std::string shown(const FileSource& source) {
  return support::utf8::decode_lossy(source.path);
}

std::unexpected<std::string> changed(const FileSource& source) {
  return std::unexpected(fmt::format("{}: file changed after it was scanned", shown(source)));
}

}  // namespace

// A file replaced by rename normally shows up in the inode, and an in-place rewrite of equal
// length in the nanosecond times.
FileIdentity FileIdentity::of(const struct stat& status) {
  return FileIdentity{
      static_cast<std::uint64_t>(status.st_dev),
      static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::uint64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec),
      static_cast<std::int64_t>(status.st_mtim.tv_nsec),
      static_cast<std::int64_t>(status.st_ctim.tv_sec),
      static_cast<std::int64_t>(status.st_ctim.tv_nsec),
  };
}

// A file's size is the one recorded at the scan, so no system call is made.
std::uint64_t Content::size() const {
  if (const std::string* held = bytes()) return held->size();
  return std::get<FileSource>(source_).identity.size;
}

std::expected<support::files::Fd, std::string> Opener::open_unchanged(const FileSource& source) {
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place; O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  auto failed = [&source](int code) -> std::unexpected<std::string> {
    // Gone, or no longer something that can be opened: a change all the same.
    if (code == ENOENT || code == ENOTDIR) return changed(source);
    return std::unexpected(
        fmt::format("{}: {}", shown(source), support::files::IoError::from_errno(code).text));
  };
  const std::string_view path = source.path;
  const std::size_t slash = path.rfind('/');
  int dir = AT_FDCWD;
  // "s/bin/x" splits into "s/bin" and "x", "/x" into "/" and "x"; a bare "x" is opened relative to
  // the working directory.
  if (slash != std::string_view::npos) {
    const std::string_view dir_path = path.substr(0, slash == 0 ? 1 : slash);
    auto found = dirs_.find(dir_path);
    if (found == dirs_.end()) {
      auto opened = support::files::open_path(std::string(dir_path), O_PATH | O_DIRECTORY);
      if (!opened) return failed(opened.error().code);
      // Emptying the whole cache bounds the open directories. It happens before the insertion, so
      // the descriptor used below stays open.
      if (dirs_.size() >= most_dirs_) dirs_.clear();
      found = dirs_.emplace(std::string(dir_path), std::move(*opened)).first;
    }
    dir = found->second.get();
  }
  const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  support::files::Fd fd(::openat(dir, name.c_str(), kFlags));
  if (!fd) return failed(errno);
  // Checks the open descriptor, not the path, so a later swap of the path cannot affect what the
  // caller reads.
  if (auto ok = check_unchanged(fd.get(), source); !ok) return std::unexpected(ok.error());
  return fd;
}

std::expected<void, std::string> check_unchanged(int fd, const FileSource& source) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return std::unexpected(
        fmt::format("{}: {}", shown(source), support::files::IoError::from_errno(errno).text));
  }
  if (!S_ISREG(status.st_mode) || FileIdentity::of(status) != source.identity) {
    return changed(source);
  }
  return {};
}

}  // namespace zvsdk_package::content
