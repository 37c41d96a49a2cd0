/*
 * Writes files one line at a time and reads them back the same way, handing system call failures
 * to the caller as error values. An Appender is opened, takes lines and is then closed;
 * append_line runs that whole sequence for a single line. A Reader keeps unread bytes in one
 * buffer that it refills in blocks, and each call to next() yields a view into that buffer, an
 * empty optional at the end, or an error.
 */
#include "support/lines.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace support::lines {

namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 16;

std::unexpected<files::IoError> system_error(int code) {
  return std::unexpected(files::IoError::from_errno(code));
}

}  // namespace

// The mode matters only for CreateExclusive, which fails with EEXIST when the path is already
// there. Otherwise nothing is created and a missing file is an ENOENT error.
std::expected<Appender, files::IoError> Appender::open(const std::filesystem::path& path, Open how,
                                                       unsigned mode) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
  if (how == Open::CreateExclusive) flags |= O_CREAT | O_EXCL;
  files::Fd fd(::open(path.c_str(), flags, static_cast<mode_t>(mode)));
  if (!fd) return system_error(errno);
  return Appender(std::move(fd));
}

// Text and newline are joined in line_ first, so that both go out through one write_all call; the
// member keeps its capacity from line to line.
std::expected<void, files::IoError> Appender::append(std::string_view line) {
  if (!fd_) return system_error(EBADF);
  try {
    line_.assign(line);
    line_ += '\n';
  } catch (const std::bad_alloc&) {
    return system_error(ENOMEM);
  } catch (const std::length_error&) {
    return system_error(ENOMEM);
  }
  return files::write_all(fd_.get(), line_);
}

std::expected<void, files::IoError> Appender::sync() {
  if (!fd_) return system_error(EBADF);
  if (::fsync(fd_.get()) != 0) return system_error(errno);
  return {};
}

std::expected<void, files::IoError> Appender::close() {
  if (!fd_) return system_error(EBADF);
  // The descriptor is gone after close() whatever it reports, so it is never closed twice.
  if (::close(fd_.release()) != 0) return system_error(errno);
  return {};
}

std::expected<void, files::IoError> append_line(const std::filesystem::path& path,
                                                std::string_view line) {
  auto file = Appender::open(path, Open::Existing);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->append(line); !written) return written;
  // The result of close() is passed on because some file systems report a failed write only there.
  return file->close();
}

std::expected<Reader, files::IoError> Reader::open(const std::filesystem::path& path, Ends ends,
                                                   std::size_t max_line) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return system_error(errno);
  return Reader(std::move(fd), ends, max_line);
}

std::expected<Reader, files::IoError> Reader::open_regular(const std::filesystem::path& path,
                                                           Ends ends, std::size_t max_line) {
  auto fd = files::open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  return Reader(std::move(*fd), ends, max_line);
}

// lines_ counts the lines already returned, so the offending one is lines_ + 1. The bound is shown
// in the largest unit that divides it: 2048 gives "2 KiB", 1536 gives "1536 bytes".
std::unexpected<files::IoError> Reader::too_long() const {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * kKiB;
  const std::string bound = max_line_ % kMiB == 0   ? fmt::format("{} MiB", max_line_ / kMiB)
                            : max_line_ % kKiB == 0 ? fmt::format("{} KiB", max_line_ / kKiB)
                                                    : fmt::format("{} bytes", max_line_);
  return std::unexpected(
      files::IoError{EFBIG, fmt::format("line {} is longer than {}", lines_ + 1, bound)});
}

std::expected<std::optional<std::string_view>, files::IoError> Reader::next() {
  for (;;) {
    // Unread bytes lie in [begin_, end_), and the first scanned_ of them are known to hold no
    // newline, so a long line is not searched again after each read.
    const char* from = buffer_.data() + begin_ + scanned_;
    const auto* newline =
        static_cast<const char*>(std::memchr(from, '\n', end_ - begin_ - scanned_));
    std::size_t length = 0;
    std::size_t consumed = 0;
    if (newline != nullptr) {
      length = static_cast<std::size_t>(newline - (buffer_.data() + begin_));
      consumed = length + 1;
      // The '\r' is dropped before the length check, so the line end never counts towards
      // max_line_.
      if (ends_ == Ends::CrLf && length > 0 && buffer_[begin_ + length - 1] == '\r') --length;
      if (length > max_line_) return too_long();
    } else if (eof_) {
      // Text after the last newline still counts as a line; a file ending in a newline yields no
      // extra empty one.
      if (begin_ == end_) return std::nullopt;
      length = consumed = end_ - begin_;
      if (length > max_line_) return too_long();
    } else {
      // Longer than any line may be, even should a "\r\n" follow: no need to read on.
      if (max_line_ != kAnyLength && end_ - begin_ > max_line_ + 1) return too_long();
      scanned_ = end_ - begin_;
      // Room for one more block: first by moving the unread text to the front, then by growing.
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      try {
        if (buffer_.size() - end_ < kReadChunk) {
          // With max_line_ 100 and 50 bytes pending in a 65536-byte buffer, doubling asks for
          // 131072 and the cap makes it 65638. The check above leaves at most max_line_ + 1 bytes
          // pending, so the cap still leaves room for a full block.
          std::size_t size = std::max(2 * buffer_.size(), end_ + kReadChunk);
          // Room for the longest line, its line end and one block: never more than that.
          if (max_line_ <= kAnyLength - 2 - kReadChunk) {
            size = std::min(size, max_line_ + 2 + kReadChunk);
          }
          buffer_.resize(size);
        }
      } catch (const std::bad_alloc&) {
        return system_error(ENOMEM);
      } catch (const std::length_error&) {
        return system_error(ENOMEM);
      }
      const ssize_t n = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return system_error(errno);
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<std::size_t>(n);
      continue;
    }
    // The view is good only until the next call, which may move or reallocate the buffer.
    std::string_view line(buffer_.data() + begin_, length);
    begin_ += consumed;
    scanned_ = 0;
    ++lines_;
    return line;
  }
}

}  // namespace support::lines
