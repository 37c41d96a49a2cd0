#include "support/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "support/utf8.hpp"

namespace support::files {

IoError IoError::from_errno(int code) {
  return IoError{code, std::strerror(code)};
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_errno(errno));
}

std::unexpected<IoError> failure(int code) {
  return std::unexpected(IoError::from_errno(code));
}

// All of `bytes` at `offset`, whatever the position of `fd`.
std::expected<void, IoError> write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

constexpr std::size_t kReadChunk = std::size_t{1} << 16;
// A copy through this process goes in pieces that stay in the processor's cache; one in the
// kernel asks for at most this much per call.
constexpr std::size_t kCopyChunk = std::size_t{1} << 18;
constexpr std::uint64_t kCopyCall = std::uint64_t{1} << 30;
// As many symbolic links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;

// A fresh name for a temporary file: short and of fixed length whatever the target's name, and
// drawn from the kernel's generator, which every thread may use at once.
std::expected<std::string, IoError> temp_name() {
  std::uint64_t bits = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&bits, sizeof bits, 0);
    if (n == static_cast<ssize_t>(sizeof bits)) break;
    if (n < 0 && errno != EINTR) return last_error();
  }
  char name[32];
  std::snprintf(name, sizeof name, ".zv%016llx.tmp", static_cast<unsigned long long>(bits));
  return std::string(name);
}

// The file a write to `target` replaces: `target` itself, or where its chain of symbolic links
// leads (the last one may dangle: then that is the file created).
std::expected<std::filesystem::path, IoError> resolve_links(std::filesystem::path target) {
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return target;
      return last_error();
    }
    if (!S_ISLNK(st.st_mode)) return target;
    std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(target.c_str(), text.data(), text.size());
      if (n < 0) return last_error();
      if (static_cast<std::size_t>(n) < text.size()) {
        text.resize(static_cast<std::size_t>(n));
        break;
      }
      text.resize(text.size() * 2);  // the link changed meanwhile
    }
    std::filesystem::path next(text);
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return failure(ELOOP);
}

// Clears O_NONBLOCK of a descriptor opened with it.
std::expected<void, IoError> make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return {};
}

}  // namespace

IoError not_regular_file(bool is_directory) {
  if (is_directory) return IoError::from_errno(EISDIR);
  return IoError{EINVAL, "not a regular file"};
}

std::expected<Fd, IoError> open_regular(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file(S_ISDIR(st.st_mode)));
  // Reads of a regular file do not block anyway; clearing the flag keeps it that way for
  // whoever reads the descriptor.
  if (auto blocking = make_blocking(fd.get()); !blocking) return std::unexpected(blocking.error());
  return fd;
}

std::expected<Fd, IoError> open_without_waiting(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return last_error();
  if (auto blocking = make_blocking(fd.get()); !blocking) return std::unexpected(blocking.error());
  return fd;
}

std::expected<Fd, IoError> open_path(const std::string& text, int flags) {
  flags |= O_CLOEXEC;
  Fd dir;
  int at = AT_FDCWD;
  std::size_t start = 0;
  while (text.size() - start >= PATH_MAX) {
    // The longest piece that ends at a "/" and stays below the limit.
    const std::size_t cut = text.rfind('/', start + PATH_MAX - 1);
    if (cut == std::string::npos || cut <= start) return failure(ENAMETOOLONG);
    const std::string piece = text.substr(start, cut - start);
    Fd next(::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return last_error();
    dir = std::move(next);
    at = dir.get();
    start = cut + 1;
  }
  Fd fd(::openat(at, text.c_str() + start, flags));
  if (!fd) return last_error();
  return fd;
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_error();
  return read_open_file(fd.get());
}

namespace {

std::expected<std::string, IoError> checked_text(std::expected<std::string, IoError> text) {
  if (text && !utf8::valid(*text)) {
    return std::unexpected(IoError{EILSEQ, "stream did not contain valid UTF-8"});
  }
  return text;
}

}  // namespace

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  return checked_text(read_file(path));
}

std::expected<std::string, IoError> read_open_text_file(int fd) {
  return checked_text(read_open_file(fd));
}

std::expected<std::string, IoError> read_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  const bool regular = S_ISREG(st.st_mode);
  // A regular file's size is known; anything else is read up to the stream limit.
  const std::uint64_t limit = regular ? static_cast<std::uint64_t>(PTRDIFF_MAX) : kStreamReadLimit;
  if (regular && (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit)) {
    return failure(EFBIG);
  }
  std::string data;
  try {
    if (regular) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[kReadChunk];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) break;
      if (static_cast<std::uint64_t>(n) > limit - data.size()) return failure(EFBIG);
      data.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return failure(EFBIG);
  } catch (const std::length_error&) {
    return failure(EFBIG);
  }
  return data;
}

std::expected<AtomicFile, IoError> AtomicFile::create(const std::filesystem::path& target,
                                                      const AtomicOptions& options) {
  try {
    auto names_a_file = [](const std::string& name) {
      return !name.empty() && name != "." && name != "..";
    };
    if (!names_a_file(target.filename().string())) return failure(EISDIR);
    // Only the folders of the path given are made: a link at the target may lead anywhere,
    // and what it leads to must already have its folder.
    if (options.create_parents && !target.parent_path().empty()) {
      std::error_code error;
      std::filesystem::create_directories(target.parent_path(), error);
      if (error) return failure(error.value());
    }
    auto file = options.replace_links ? target : resolve_links(target);
    if (!file) return std::unexpected(file.error());
    std::string name = file->filename().string();
    if (!names_a_file(name)) return failure(EISDIR);
    const std::filesystem::path parent = file->parent_path();
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return last_error();
    // A file that is replaced keeps its permission bits.
    std::optional<mode_t> kept;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) kept = st.st_mode & 0777;
    } else if (errno != ENOENT) {
      return last_error();
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto temp = temp_name();
      if (!temp) return std::unexpected(temp.error());
      // Created with its final mode: the kernel applies the file-creation mask, so the
      // process's mask is never changed (other threads would create files under it meanwhile).
      Fd fd(::openat(dir.get(), temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(kept.value_or(options.mode))));
      if (!fd) {
        if (errno == EEXIST) continue;
        return last_error();
      }
      AtomicFile out(std::move(dir), std::move(name), std::move(*temp), std::move(fd));
      // The mask does not apply here: the kept bits come back exactly.
      if (kept && ::fchmod(out.fd_.get(), *kept) != 0) return last_error();
      return out;
    }
    return failure(EEXIST);
  } catch (const std::bad_alloc&) {
    return failure(ENOMEM);
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      copier_(std::move(other.copier_)) {
  other.temp_.clear();
}

AtomicFile::~AtomicFile() {
  discard();
}

void AtomicFile::discard() {
  fd_.reset();
  if (!temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  temp_.clear();
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> AtomicFile::write(std::string_view bytes) {
  if (!fd_) return failure(EBADF);
  return write_all(fd_.get(), bytes);
}

std::expected<std::uint64_t, IoError> AtomicFile::copy_from(int in, std::uint64_t count) {
  if (!fd_) return failure(EBADF);
  return copier_.copy(in, fd_.get(), count);
}

std::expected<std::uint64_t, IoError> FileCopier::copy(int in, int out, std::uint64_t count) {
  const off_t start = ::lseek(in, 0, SEEK_CUR);
  if (start < 0) return last_error();
  struct stat st {};
  if (::fstat(in, &st) != 0) return last_error();
  bool holes = S_ISREG(st.st_mode);
  auto pos = static_cast<std::uint64_t>(start);
  const std::uint64_t end = count > UINT64_MAX - pos ? UINT64_MAX : pos + count;
  bool ends_in_hole = false;
  while (pos < end) {
    std::uint64_t extent_end = end;
    if (holes) {
      off_t data = ::lseek(in, static_cast<off_t>(pos), SEEK_DATA);
      if (data < 0 && errno == ENXIO) {
        // No data from here on: a hole up to the end of the file, or the end itself.
        if (::fstat(in, &st) != 0) return last_error();
        if (pos >= static_cast<std::uint64_t>(st.st_size)) break;
        data = st.st_size;
      } else if (data < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) {
        holes = false;  // the file system does not say where its holes are
        data = static_cast<off_t>(pos);
      } else if (data < 0) {
        return last_error();
      }
      if (static_cast<std::uint64_t>(data) > pos) {
        const std::uint64_t gap =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(data), end) - pos;
        if (::lseek(out, static_cast<off_t>(gap), SEEK_CUR) < 0) return last_error();
        pos += gap;
        ends_in_hole = true;
        continue;
      }
      if (holes) {
        const off_t hole = ::lseek(in, static_cast<off_t>(pos), SEEK_HOLE);
        if (hole < 0) return last_error();
        if (static_cast<std::uint64_t>(hole) > pos) {
          extent_end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), end);
        }
      }
    }
    auto copied = copy_data(in, pos, out, extent_end - pos);
    if (!copied) return std::unexpected(copied.error());
    pos += *copied;
    if (*copied == 0) break;
    ends_in_hole = false;
  }
  if (ends_in_hole) {
    // A hole at the end belongs to the file only once its size says so.
    const off_t here = ::lseek(out, 0, SEEK_CUR);
    struct stat copy {};
    if (here < 0 || ::fstat(out, &copy) != 0) return last_error();
    if (copy.st_size < here && ::ftruncate(out, here) != 0) return last_error();
  }
  if (::lseek(in, static_cast<off_t>(pos), SEEK_SET) < 0) return last_error();
  return pos - static_cast<std::uint64_t>(start);
}

// Copies [from, from + count) of `in` to the position of `out`; fewer bytes only at the end of
// `in`.
std::expected<std::uint64_t, IoError> FileCopier::copy_data(int in, std::uint64_t from, int out,
                                                            std::uint64_t count) {
  std::uint64_t done = 0;
  while (kernel_copy_ && done < count) {
    auto offset = static_cast<off_t>(from + done);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, kCopyCall));
    const ssize_t n = ::copy_file_range(in, &offset, out, nullptr, want, 0);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return done;
    if (errno == EINTR) continue;
    // Refused for this pair of files or file systems: the bytes go through this process.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EBADF && errno != EPERM) {
      return last_error();
    }
    kernel_copy_ = false;
  }
  if (done < count && !buffer_) buffer_ = std::make_unique<char[]>(kCopyChunk);
  while (done < count) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, kCopyChunk));
    const ssize_t n = ::pread(in, buffer_.get(), want, static_cast<off_t>(from + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    if (auto ok = write_all(out, std::string_view(buffer_.get(), static_cast<std::size_t>(n)));
        !ok) {
      return std::unexpected(ok.error());
    }
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

std::expected<void, IoError> SparseWriter::write(std::string_view bytes) {
  // The file is taken block by block from its start: a block of zeros is left out and becomes a
  // hole, runs of other blocks are written at once. The start of a block that a piece ends in
  // waits for the rest of it.
  if (pending_size_ > 0) {
    const std::size_t take = std::min(kBlock - pending_size_, bytes.size());
    std::memcpy(pending_.data() + pending_size_, bytes.data(), take);
    pending_size_ += take;
    bytes.remove_prefix(take);
    if (pending_size_ < kBlock) return {};
    if (auto ok = put_blocks({pending_.data(), kBlock}); !ok) return ok;
    pending_size_ = 0;
  }
  const std::size_t whole = bytes.size() - bytes.size() % kBlock;
  if (auto ok = put_blocks(bytes.substr(0, whole)); !ok) return ok;
  std::memcpy(pending_.data(), bytes.data() + whole, bytes.size() - whole);
  pending_size_ = bytes.size() - whole;
  return {};
}

std::expected<void, IoError> SparseWriter::put_blocks(std::string_view blocks) {
  static const std::array<char, kBlock> kZeroBlock{};
  std::size_t run = 0;  // start of the blocks not yet written
  for (std::size_t at = 0; at < blocks.size(); at += kBlock) {
    if (std::memcmp(blocks.data() + at, kZeroBlock.data(), kBlock) != 0) continue;
    if (at > run) {
      if (auto ok = write_at(fd_, blocks.substr(run, at - run), offset_ + run); !ok) return ok;
    }
    run = at + kBlock;
  }
  if (blocks.size() > run) {
    if (auto ok = write_at(fd_, blocks.substr(run), offset_ + run); !ok) return ok;
  }
  offset_ += blocks.size();
  return {};
}

std::expected<void, IoError> SparseWriter::finish() {
  const std::string_view rest(pending_.data(), pending_size_);
  if (rest.find_first_not_of('\0') != std::string_view::npos) {
    if (auto ok = write_at(fd_, rest, offset_); !ok) return ok;
  }
  offset_ += pending_size_;
  pending_size_ = 0;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  if (static_cast<std::uint64_t>(st.st_size) < offset_ &&
      ::ftruncate(fd_, static_cast<off_t>(offset_)) != 0) {
    return last_error();
  }
  return {};
}

void AtomicFile::start_writeback() {
  if (fd_) ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::expected<void, IoError> AtomicFile::commit() {
  if (!fd_) return failure(EBADF);
  if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0 ||
      ::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) {
    auto err = last_error();
    discard();
    return err;
  }
  temp_.clear();
  // The rename is only durable once the directory is; a file system that cannot flush a
  // directory says so with EINVAL.
  if (::fsync(dir_.get()) != 0 && errno != EINVAL) return last_error();
  return {};
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view bytes,
                                               const AtomicOptions& options) {
  auto file = AtomicFile::create(target, options);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->write(bytes); !r) return r;
  return file->commit();
}

}  // namespace support::files
