#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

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

// A unique name beside the target, in the same directory so that the rename stays on one
// file system.
std::filesystem::path temp_name(const std::filesystem::path& target) {
  static std::mt19937_64 rng{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%d.%016llx.tmp", static_cast<int>(getpid()),
                static_cast<unsigned long long>(rng()));
  auto name = target.filename();
  name += suffix;
  name = std::filesystem::path(".") += name;
  return target.parent_path() / name;
}

}  // namespace

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  auto data = read_open_file(fd);
  ::close(fd);
  return data;
}

std::expected<std::string, IoError> read_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (st.st_size < 0 || !fits_in_memory(static_cast<std::uint64_t>(st.st_size))) {
    return std::unexpected(IoError::from_errno(EFBIG));
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    if (data.size() > data.max_size() - static_cast<std::size_t>(n)) {
      return std::unexpected(IoError::from_errno(EFBIG));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::expected<AtomicFile, IoError> AtomicFile::create(const std::filesystem::path& target,
                                                      unsigned mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto temp = temp_name(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return AtomicFile(target, std::move(temp), fd, mode);
    if (errno != EEXIST) return last_error();
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      mode_(other.mode_) {
  other.fd_ = -1;
  other.temp_.clear();
}

AtomicFile::~AtomicFile() {
  discard();
}

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

std::expected<void, IoError> AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void AtomicFile::start_writeback() {
  if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::expected<void, IoError> AtomicFile::commit() {
  if (fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
  // The permissions a plain creat() with `mode` would give under the current mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd_, static_cast<mode_t>(mode_) & ~mask) != 0 || ::fsync(fd_) != 0) {
    auto err = last_error();
    discard();
    return err;
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
    auto err = last_error();
    discard();
    return err;
  }
  temp_.clear();
  return {};
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view bytes, unsigned mode) {
  auto file = AtomicFile::create(target, mode);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->write(bytes); !r) return r;
  return file->commit();
}

}  // namespace support::files
