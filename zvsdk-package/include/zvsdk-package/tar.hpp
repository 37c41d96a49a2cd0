// The tar layer of the package archive: GNU headers written byte for byte, and a sequential
// reader that understands GNU long names, PAX path and size records and the POSIX name prefix.
//
// Written headers hold only name, mode, uid, gid, size, mtime, checksum, typeflag and the GNU
// magic; every other byte is NUL. Numeric fields are octal digits with leading zeros filling the
// field but its last byte, which is NUL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/digest.hpp"

namespace zvsdk_package::tar {

inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kNameFieldSize = 100;
// The name GNU tar gives the entry that carries a long name.
inline constexpr std::string_view kLongLinkName = "././@LongLink";
// The most a GNU long-name or long-link entry or a PAX extended header may hold.
inline constexpr std::uint64_t kMaxExtendedHeader = std::uint64_t{1} << 20;

struct TarError {
  enum class Kind {
    Io,               // a system error: its text
    AbsoluteName,     // "absolute entry name refused: {}"
    ParentComponent,  // "entry name with a '..' component refused: {}"
    NulByte,          // "entry name with a NUL byte refused: {}"
    BadChecksum,      // "header checksum mismatch in the block at offset {}"
    BadHeader,        // "invalid header in the block at offset {}: {}"
    Truncated,        // "archive ends inside {}"
    TooLarge,         // "entry {} of {} bytes is larger than this process can hold in memory"
    ShortSource,      // "the file of entry {} ended after {} of its {} bytes"
    // Forms that standard tar readers do not agree on, or read otherwise than this reader:
    GlobalRecord,        // "global extended header sets {}": path, size or a GNU.sparse. keyword
    DataOfNonFile,       // "{}: a link, device, directory or FIFO entry carries {} bytes of data"
    Sparse,              // "sparse entry {} refused; archive it without sparse detection (...)"
    HugeExtendedHeader,  // "extended header of {} bytes exceeds 1 MiB"
    BadRecord,           // "malformed extended header record: {}", the record cut at 64 bytes
  };
  Kind kind;
  std::string detail;  // the name, the offset, the place, the keyword, the record, the size or
                       // the system error's text
  std::string extra;   // BadHeader: what is wrong; TooLarge, DataOfNonFile: the size;
                       // ShortSource: "{} of {}"

  std::string message() const;
};

// The tar path rules of the writer: "." components and repeated "/" are dropped, a final "/"
// stays; an absolute name, a ".." component or a NUL byte is refused.
std::expected<std::string, TarError> normalize_name(std::string_view name);

using Block = std::array<char, kBlockSize>;

// A GNU header: `name_field` (at most 100 bytes) in the name field, the given mode, size and
// typeflag, uid, gid and mtime 0, the GNU magic and the checksum; all else NUL. A size too large
// for eleven octal digits is stored in the GNU base-256 form.
Block make_header(std::string_view name_field, unsigned mode, std::uint64_t size, char typeflag);

// The sum of the block's bytes, the checksum field counted as eight blanks.
std::uint32_t header_checksum(const Block& block);

// Where the writer's bytes go.
using Sink = std::function<std::expected<void, TarError>(std::string_view)>;
// Copies up to `count` bytes of the file open as `fd`, from its position on, to where the sink
// writes, and advances that position; returns how many, fewer only where the file ends.
using Copier = std::function<std::expected<std::uint64_t, TarError>(int fd, std::uint64_t count)>;

// Appends entries to a sink, buffering small writes. Names must already have passed
// normalize_name.
class Writer {
 public:
  // Without a copier, the data of files is read through the writer's buffer.
  explicit Writer(Sink sink, Copier copier = {})
      : sink_(std::move(sink)), copier_(std::move(copier)) {}

  // A regular file: mode 644, typeflag "0", the data and its zero padding. A name longer than
  // 100 bytes is preceded by a GNU long-name entry.
  std::expected<void, TarError> append_file(std::string_view name, std::string_view data);
  // The same for `size` bytes of the file open as `fd`, from its position on. A file that ends
  // sooner fails with ShortSource, leaving the archive unfinished.
  std::expected<void, TarError> append_file_from(std::string_view name, std::uint64_t size, int fd);
  // A directory: mode 755, typeflag "5", size 0.
  std::expected<void, TarError> append_dir(std::string_view name);
  // The two end blocks; then everything is handed to the sink.
  std::expected<void, TarError> finish();

 private:
  std::expected<void, TarError> append(std::string_view name, unsigned mode, char typeflag,
                                       std::string_view data);
  std::expected<void, TarError> put_header(std::string_view name, unsigned mode, std::uint64_t size,
                                           char typeflag);
  std::expected<void, TarError> put(std::string_view bytes);
  std::expected<void, TarError> put_padded(std::string_view data);
  std::expected<void, TarError> put_padding(std::uint64_t size);
  std::expected<void, TarError> put_from(int fd, std::uint64_t size, std::string_view name);
  std::expected<void, TarError> flush();

  Sink sink_;
  Copier copier_;
  std::string buffer_;
};

// One entry as the reader gives it.
struct Entry {
  std::string path;  // raw bytes: long name, PAX path or prefix and name applied
  char typeflag = '0';
  std::uint64_t size = 0;  // a PAX size record applied

  bool is_regular() const { return typeflag == '0' || typeflag == '\0'; }
};

// Walks the entries of a tar file once, from the start. The data of an entry that is not read
// is seeked past. Every size taken from a header is checked against the bytes left in the file
// and against what this process can hold in memory before anything is allocated.
//
// GNU long-name entries and PAX extended headers ("x") give the entry after them its name and,
// PAX only, its size; other PAX keywords are read over, and GNU long-link entries are skipped.
// Refused, so that this reader never sees other entries than the standard tar readers: an
// extended header over kMaxExtendedHeader bytes (before its data is looked at), a malformed
// PAX record, a global header ("g") that sets a path, a size or sparse data, a sparse entry
// (old GNU "S", or GNU.sparse. records), and a link, device, directory or FIFO entry with data.
class Reader {
 public:
  // What the reader may be opened on.
  enum class Source {
    Any,          // a regular file, or a stream such as a pipe
    RegularFile,  // a regular file only: anything else is refused, and opening never blocks
  };
  static std::expected<Reader, TarError> open(const std::filesystem::path& path,
                                              Source source = Source::Any);
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&&) = delete;
  ~Reader();

  // The next entry, or nothing at the end of the archive: the end of the file on a block
  // boundary, or a header block of zero bytes. The unread data of the previous entry is skipped;
  // a file that ends inside it fails here.
  std::expected<std::optional<Entry>, TarError> next();

  // The current entry's data to its end. When the file ends inside the data, the bytes that are
  // there are returned and the following next() fails.
  std::expected<std::string, TarError> read_data();
  // The next piece of the current entry's data, at most `out.size()` bytes; none at its end, or
  // where the file ends inside it (the following next() then fails).
  std::expected<std::size_t, TarError> read_chunk(std::span<char> out);
  // What is left of the current entry's data.
  std::uint64_t data_left() const { return data_left_; }

  // From here on every byte taken from the file also goes into a SHA-256 of the whole file, and
  // skipped data is read instead of seeked past; call it before the first next(). The digest
  // is thus of the very bytes the entries were read from, whatever happens to the file meanwhile.
  void hash_whole_file();
  // Reads the file on to its end (past the end of the archive) and gives the digest of all of
  // it: "sha256:" and 64 lower-case hexadecimal digits. Empty without hash_whole_file().
  std::expected<std::string, TarError> finish_file_digest();

 private:
  Reader(int fd, std::optional<std::uint64_t> file_size) : fd_(fd), file_size_(file_size) {}

  // Reads up to `count` bytes; fewer only at the end of the file.
  std::expected<std::size_t, TarError> read_some(char* out, std::size_t count);
  std::expected<void, TarError> skip(std::uint64_t count, std::string_view place);
  std::expected<std::string, TarError> read_meta(const Entry& entry);
  // How many of `count` bytes a read can allocate for, or TooLarge.
  std::expected<std::size_t, TarError> claimable(std::uint64_t count, std::string_view name);

  int fd_ = -1;
  std::optional<std::uint64_t> file_size_;  // known for regular files
  std::uint64_t offset_ = 0;                // of the next byte to read
  std::string buffer_;                      // room for one read block
  std::size_t buffer_pos_ = 0;              // of the next unread byte in buffer_
  std::size_t buffer_end_ = 0;              // of the bytes the last read put there
  std::string current_;                     // the current entry's name, for messages
  std::uint64_t data_left_ = 0;             // of the current entry
  std::uint64_t padding_left_ = 0;
  bool ended_ = false;
  std::unique_ptr<support::digest::Sha256Pipe> file_hash_;  // hashed beside the reading
};

}  // namespace zvsdk_package::tar
