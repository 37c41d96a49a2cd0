// Whole-file reading and atomic whole-file writing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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

// The error for a path that names something other than a regular file: EISDIR for a
// directory, otherwise EINVAL with the text "not a regular file".
IoError not_regular_file(bool is_directory);

// Opens a regular file for reading. The open never blocks (a FIFO or device without a writer
// is refused, not waited on), and anything that is not a regular file is refused.
std::expected<Fd, IoError> open_regular(const std::filesystem::path& path);

// Opens a file for reading without waiting on it: a FIFO without a writer opens at once (and
// then reads as empty), a device is not waited on. The descriptor is then made blocking again,
// so that its reads wait for data as usual.
std::expected<Fd, IoError> open_without_waiting(const std::filesystem::path& path);

// Opens `path` with `flags` (O_CLOEXEC is added) whatever its length: a path longer than the
// system's limit is opened directory by directory, each piece below the limit.
std::expected<Fd, IoError> open_path(const std::string& path, int flags);
inline std::expected<Fd, IoError> open_path(const std::filesystem::path& path, int flags) {
  return open_path(path.native(), flags);
}

// A stream (a pipe, a device) that reads on past this many bytes is refused as too large: far
// above any document the system reads whole, and far below what would exhaust memory.
inline constexpr std::uint64_t kStreamReadLimit = std::uint64_t{64} << 20;

// Reads the whole file, or the whole stream up to kStreamReadLimit. Too large for this process's
// memory, or for the limit, is an error (EFBIG, "File too large"), never a shortened read.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);
// The same for a file already open, with the same bounds: read from its position to the end;
// `fd` stays open.
std::expected<std::string, IoError> read_open_file(int fd);
// read_file of a text that must be UTF-8: ill-formed bytes are an error (EILSEQ) with the text
// "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);
// read_open_file of a text that must be UTF-8, with the same error.
std::expected<std::string, IoError> read_open_text_file(int fd);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

// True when a byte count read from outside can be held in memory by this process.
constexpr bool fits_in_memory(std::uint64_t size) {
  return size <= static_cast<std::uint64_t>(PTRDIFF_MAX);
}

// How AtomicFile writes its target.
struct AtomicOptions {
  // The mode of a new file, before the process's file-creation mask. A file that is replaced
  // keeps its own permission bits.
  unsigned mode = 0666;
  // Missing parent directories of the target as given are created (mode 0777 before the
  // mask); never those of a file that a link at the target leads to.
  bool create_parents = false;
  // A symbolic link at the target is replaced by the new file instead of written through.
  bool replace_links = false;
};

// Copies between files: inside the kernel where the file systems allow it, otherwise through a
// buffer of its own. Holes of the source stay holes of the copy.
class FileCopier {
 public:
  // Copies up to `count` bytes of the file open as `in`, from its position on, to `out` at its
  // position; both positions advance. Fewer only where `in` ends. When the copy ends in a hole,
  // the length of `out` is set to cover it.
  std::expected<std::uint64_t, IoError> copy(int in, int out, std::uint64_t count);

 private:
  std::expected<std::uint64_t, IoError> copy_data(int in, std::uint64_t from, int out,
                                                  std::uint64_t count);

  bool kernel_copy_ = true;  // until the kernel refuses it
  std::unique_ptr<char[]> buffer_;
};

// Writes a new file from its start, leaving a hole wherever a whole block of zeros would go:
// the file reads the same and takes no room for them.
class SparseWriter {
 public:
  explicit SparseWriter(int fd) : fd_(fd) {}
  std::expected<void, IoError> write(std::string_view bytes);
  // Writes what is left and sets the file's length to all that was written, which a hole at
  // the end would leave short.
  std::expected<void, IoError> finish();
  std::uint64_t size() const { return offset_ + pending_size_; }

 private:
  static constexpr std::size_t kBlock = 4096;
  std::expected<void, IoError> put_blocks(std::string_view blocks);

  int fd_;
  std::uint64_t offset_ = 0;  // of the block that `pending_` starts
  std::array<char, kBlock> pending_{};
  std::size_t pending_size_ = 0;
};

// Writes a file so that readers see either the old content or the whole new one: the bytes go
// to a temporary file beside the target, are flushed to disk, and the temporary file is renamed
// over the target; the directory is flushed after the rename, so that the new file also
// survives a power loss. On failure the temporary file is removed and the target is untouched.
//
// A target that is a symbolic link (or a chain of them) is written through, unless the options
// say otherwise: the file it leads to is replaced, and the link stays. The temporary file is
// created exclusively, never through a link, in the directory of the file replaced; its name is
// short and of fixed length, so any valid target name works. Files may be written from several
// threads at once.
class AtomicFile {
 public:
  static std::expected<AtomicFile, IoError> create(const std::filesystem::path& target,
                                                   const AtomicOptions& options);
  static std::expected<AtomicFile, IoError> create(const std::filesystem::path& target,
                                                   unsigned mode = 0666) {
    return create(target, AtomicOptions{.mode = mode});
  }
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();  // discards the temporary file unless committed

  std::expected<void, IoError> write(std::string_view bytes);
  // The temporary file, open for reading and writing at the end of what was written: for a
  // writer that fills it directly, and to read it back before the commit.
  int fd() const { return fd_.get(); }
  // Appends up to `count` bytes of the file open as `in`, from its position on, and advances
  // that position; fewer only where `in` ends. The bytes are copied inside the kernel where the
  // file systems allow it, and holes of `in` stay holes here.
  std::expected<std::uint64_t, IoError> copy_from(int in, std::uint64_t count);
  // Starts writing what has been written so far to disk, without waiting, so that commit has
  // less left to flush. Only a hint to the system: it cannot fail.
  void start_writeback();
  // Flushes, closes and renames over the target.
  std::expected<void, IoError> commit();

 private:
  AtomicFile(Fd dir, std::string name, std::string temp, Fd fd)
      : dir_(std::move(dir)), name_(std::move(name)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  void discard();

  Fd dir_;            // the target's directory
  std::string name_;  // the target's name in it
  std::string temp_;  // the temporary file's name in it; empty once renamed or removed
  Fd fd_;
  FileCopier copier_;
};

// One call for the common case: the whole content at once.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view bytes,
                                               const AtomicOptions& options);
inline std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                                      std::string_view bytes,
                                                      unsigned mode = 0666) {
  return write_file_atomic(target, bytes, AtomicOptions{.mode = mode});
}

}  // namespace support::files
