// Line files: an appender that adds whole lines to the end of a file, and a reader that streams
// a file line by line without holding it whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace support::lines {

// How the appender comes by its file.
enum class Open {
  Existing,         // the file must exist; it is neither created nor truncated
  CreateExclusive,  // a new empty file; an existing one is an error (EEXIST)
};

// Adds lines to the end of a file opened in append mode, so that what others appended in the
// meantime is never overwritten.
class Appender {
 public:
  // `mode` is given to a file that is created, before the process's file-creation mask.
  static std::expected<Appender, files::IoError> open(const std::filesystem::path& path, Open how,
                                                      unsigned mode = 0666);

  // Writes `line` and "\n" in one write, so that each line reaches the file whole; only when
  // the system writes it short are the rest written after it. When a write fails, what reached
  // the file stays there.
  std::expected<void, files::IoError> append(std::string_view line);
  // Makes everything appended so far durable on disk.
  std::expected<void, files::IoError> sync();
  // Closes the file, reporting a failure to do so; the destructor closes it silently.
  std::expected<void, files::IoError> close();

 private:
  explicit Appender(files::Fd fd) : fd_(std::move(fd)) {}
  files::Fd fd_;
  std::string line_;  // the line and its "\n", reused from one append to the next
};

// Opens an existing file, appends one line and closes the file again.
std::expected<void, files::IoError> append_line(const std::filesystem::path& path,
                                                std::string_view line);

// What ends a line besides "\n".
enum class Ends {
  Lf,    // only "\n": a "\r" before it stays in the line
  CrLf,  // a "\r" right before a "\n" belongs to the line end
};

// No bound on the length of a line.
inline constexpr std::size_t kAnyLength = static_cast<std::size_t>(-1);

// Reads a file, or any stream such as a pipe, one line at a time. Memory use is bounded by the
// longest line plus one read block, whatever the size of the file, and by `max_line` plus
// two read blocks: a line longer than that (its line end not counted) is an error (EFBIG) with
// the text "line {N} is longer than {max_line}", the size in MiB, KiB or bytes.
class Reader {
 public:
  static std::expected<Reader, files::IoError> open(const std::filesystem::path& path,
                                                    Ends ends = Ends::Lf,
                                                    std::size_t max_line = kAnyLength);
  // The same for a regular file only, opened without ever waiting (files::open_regular).
  static std::expected<Reader, files::IoError> open_regular(const std::filesystem::path& path,
                                                            Ends ends = Ends::Lf,
                                                            std::size_t max_line = kAnyLength);

  // The next line without its line end, or nothing at the end of the file. A last line without
  // "\n" is a line; an empty file has none. The text stays valid until the next call.
  std::expected<std::optional<std::string_view>, files::IoError> next();
  // How many lines next() has handed out.
  std::uint64_t line_number() const { return lines_; }

 private:
  Reader(files::Fd fd, Ends ends, std::size_t max_line)
      : fd_(std::move(fd)), ends_(ends), max_line_(max_line) {}
  std::unexpected<files::IoError> too_long() const;

  files::Fd fd_;
  Ends ends_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t begin_ = 0;  // of the unread text in buffer_
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no "\n"
  bool eof_ = false;
  std::uint64_t lines_ = 0;
};

}  // namespace support::lines
