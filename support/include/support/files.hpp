// Whole-file reading and atomic whole-file writing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace support::files {

// An operating-system failure: the errno value and its text.
struct IoError {
  int code = 0;
  std::string text;  // what the system says, e.g. "No such file or directory"

  static IoError from_errno(int code);
  const std::string& message() const { return text; }
};

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Reads the whole file. A file larger than this process can hold in memory is an error
// (EFBIG), never a shortened read.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);
// The same for a file already open: read from its position to the end; `fd` stays open.
std::expected<std::string, IoError> read_open_file(int fd);

// True when a byte count read from outside can be held in memory by this process.
constexpr bool fits_in_memory(std::uint64_t size) {
  return size <= static_cast<std::uint64_t>(PTRDIFF_MAX);
}

// Writes a file so that readers see either the old content or the whole new one: the bytes go
// to a temporary file beside the target, are flushed to disk, and the temporary file is renamed
// over the target. On failure the temporary file is removed and the target is untouched.
// `mode` is given to the new file before the process's file-creation mask.
class AtomicFile {
 public:
  static std::expected<AtomicFile, IoError> create(const std::filesystem::path& target,
                                                   unsigned mode = 0666);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();  // discards the temporary file unless committed

  std::expected<void, IoError> write(std::string_view bytes);
  // Starts writing what has been written so far to disk, without waiting, so that commit has
  // less left to flush. Only a hint to the system: it cannot fail.
  void start_writeback();
  // Flushes, closes and renames over the target.
  std::expected<void, IoError> commit();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd, unsigned mode)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), mode_(mode) {}
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  unsigned mode_ = 0666;
};

// One call for the common case: the whole content at once.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view bytes, unsigned mode = 0666);

}  // namespace support::files
