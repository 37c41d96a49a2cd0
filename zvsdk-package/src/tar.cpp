#include "zvsdk-package/tar.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "support/files.hpp"
#include "support/utf8.hpp"

namespace zvsdk_package::tar {

namespace {

// Header field offsets and widths.
constexpr std::size_t kModeAt = 100, kUidAt = 108, kGidAt = 116, kNumberWidth = 8;
// Each offset follows from the field before it: size at 124 plus 12 is mtime at 136, plus 12 is
// the checksum at 148, plus 8 is the typeflag at 156.
constexpr std::size_t kSizeAt = 124, kMtimeAt = 136, kLongWidth = 12;
constexpr std::size_t kChecksumAt = 148, kTypeflagAt = 156, kMagicAt = 257, kPrefixAt = 345;
constexpr std::size_t kPrefixSize = 155;

// The writer's buffer is flushed once it holds this much, and the reader refills its own buffer
// with reads of this size. Requests at least this large take the unbuffered paths.
constexpr std::size_t kIoChunk = std::size_t{1} << 16;
// Large data is handed on in pieces of this size: copies that stay within the processor's
// caches are much faster than one huge write or read.
constexpr std::size_t kLargeChunk = std::size_t{1} << 18;
// The length is given explicitly because a view built from the literal alone would stop at the
// first NUL and be empty.
constexpr std::string_view kZeros(
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
    "\0"
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
    64);

// The outer remainder turns a full block of padding into none. With 512-byte blocks, size 1000
// needs 24 bytes, and size 1024 gives 512 % 512 = 0.
std::uint64_t padding_of(std::uint64_t size) {
  return (kBlockSize - size % kBlockSize) % kBlockSize;
}

TarError error(TarError::Kind kind, std::string detail, std::string extra = {}) {
  return TarError{kind, std::move(detail), std::move(extra)};
}

std::unexpected<TarError> too_large(std::string_view name, std::uint64_t size) {
  return std::unexpected(
      error(TarError::Kind::TooLarge, support::utf8::decode_lossy(name), std::to_string(size)));
}

// Takes the code as an argument rather than reading errno, so a caller can save it before a
// cleanup call that may overwrite it.
std::unexpected<TarError> system_error(int code) {
  return std::unexpected(error(TarError::Kind::Io, support::files::IoError::from_errno(code).text));
}

// `width - 1` octal digits with leading zeros, then NUL.
void put_octal(Block& block, std::size_t at, std::size_t width, std::uint64_t value) {
  // Fills from the last digit backwards: mode 0644 in a field of 8 becomes "0000644" and a NUL.
  // Digits beyond the field are dropped, so the caller has to know that the value fits.
  for (std::size_t i = width - 1; i-- > 0;) {
    block[at + i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  block[at + width - 1] = '\0';
}

// GNU base-256: the first byte's top bit set, the value big-endian in the rest of the field.
void put_base256(Block& block, std::size_t at, std::size_t width, std::uint64_t value) {
  // The value 2^33 in a field of 12 leaves a 2 in byte 7 and zeros around it, behind the 0x80
  // marker. Byte 0 is kept for the marker, so the loop stops at 1.
  for (std::size_t i = width; i-- > 1;) {
    block[at + i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  block[at] = static_cast<char>(0x80);
}

// A numeric header field: octal digits, optionally led by blanks and ended by blanks or NULs,
// or the GNU base-256 form. Nothing else is a number.
std::optional<std::uint64_t> parse_number(const Block& block, std::size_t at, std::size_t width) {
  // Read as unsigned bytes, since plain char may be signed and a byte above 0x7f would then spread
  // its sign over the value.
  const auto* field = reinterpret_cast<const unsigned char*>(block.data() + at);
  if (field[0] & 0x80) {
    if (field[0] != 0x80) return std::nullopt;  // negative, or a value past 64 bits
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < width; ++i) {
      // Tested before the shift, while the top byte that would be lost can still be seen.
      if (value > (UINT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  // A field of nothing but blanks or NULs passes through all three loops and counts as 0, not as
  // an error.
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
  }
  // Digits may not resume after a blank or NUL: "12 34" is refused, not read as 12.
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  return value;
}

// The bytes of a NUL-terminated field.
std::string field_text(const Block& block, std::size_t at, std::size_t width) {
  const char* begin = block.data() + at;
  // Without a NUL, std::find returns the end of the field, so a name that fills its whole width is
  // read in full.
  return std::string(begin, std::find(begin, begin + width, '\0'));
}

// A malformed PAX record for its error: the record's bytes (up to the end of the header where
// its length field is of no use), at most 64 of them, with its newlines shown as "\n".
std::unexpected<TarError> malformed(std::string_view record) {
  std::string shown = support::utf8::decode_lossy(record.substr(0, 64));
  for (std::size_t at = 0; (at = shown.find('\n', at)) != std::string::npos; at += 2) {
    shown.replace(at, 1, "\\n");
  }
  return std::unexpected(error(TarError::Kind::BadRecord, std::move(shown)));
}

// A decimal count of at most 2^63 - 1 bytes, digits only.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits cannot wrap
  }
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return value;
}

// What the records of PAX extended headers say about the entry that follows them.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  bool sparse = false;                     // a GNU.sparse. keyword
  std::optional<std::string> sparse_name;  // GNU.sparse.name: the name tar tools show
};

constexpr std::string_view kSparsePrefix = "GNU.sparse.";

// Reads the records of one extended header, "<length> <keyword>=<value>\n" each, the length
// counting the whole record, into `into`; a later record of a keyword replaces an earlier one.
// In a global header, a record that would change the path, size or layout of every later entry
// is refused.
std::expected<void, TarError> read_pax_records(std::string_view data, bool global,
                                               PaxRecords& into) {
  while (!data.empty()) {
    const std::size_t blank = data.find(' ');
    if (blank == 0 || blank == std::string_view::npos || blank > 20) return malformed(data);
    std::uint64_t length = 0;
    for (char c : data.substr(0, blank)) {
      if (c < '0' || c > '9') return malformed(data);
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length < blank + 3 || length > data.size()) return malformed(data);
    const std::string_view record = data.substr(0, static_cast<std::size_t>(length));
    if (record.back() != '\n') return malformed(record);
    const std::string_view body = record.substr(blank + 1, record.size() - blank - 2);
    const std::size_t equals = body.find('=');
    if (equals == std::string_view::npos) return malformed(record);
    const std::string_view keyword = body.substr(0, equals);
    const std::string_view value = body.substr(equals + 1);
    const bool sparse = keyword.starts_with(kSparsePrefix);
    if (global && (keyword == "path" || keyword == "size" || sparse)) {
      return std::unexpected(
          error(TarError::Kind::GlobalRecord, support::utf8::decode_lossy(keyword)));
    }
    if (keyword == "path") {
      into.path = std::string(value);
    } else if (keyword == "size") {
      auto size = parse_decimal(value);
      if (!size) return malformed(record);
      into.size = *size;
    } else if (sparse) {
      into.sparse = true;
      if (keyword.substr(kSparsePrefix.size()) == "name") into.sparse_name = std::string(value);
    }
    data.remove_prefix(record.size());
  }
  return {};
}

bool all_zero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

}  // namespace

std::string TarError::message() const {
  switch (kind) {
    case Kind::Io:
      return detail;
    case Kind::AbsoluteName:
      return fmt::format("absolute entry name refused: {}", detail);
    case Kind::ParentComponent:
      return fmt::format("entry name with a '..' component refused: {}", detail);
    case Kind::NulByte:
      return fmt::format("entry name with a NUL byte refused: {}", detail);
    case Kind::BadChecksum:
      return fmt::format("header checksum mismatch in the block at offset {}", detail);
    case Kind::BadHeader:
      return fmt::format("invalid header in the block at offset {}: {}", detail, extra);
    case Kind::Truncated:
      return fmt::format("archive ends inside {}", detail);
    case Kind::TooLarge:
      return fmt::format("entry {} of {} bytes is larger than this process can hold in memory",
                         detail, extra);
    case Kind::ShortSource:
      return fmt::format("the file of entry {} ended after {} bytes", detail, extra);
    case Kind::GlobalRecord:
      return fmt::format("global extended header sets {}", detail);
    case Kind::DataOfNonFile:
      return fmt::format("{}: a link, device, directory or FIFO entry carries {} bytes of data",
                         detail, extra);
    case Kind::Sparse:
      return fmt::format(
          "sparse entry {} refused; archive it without sparse detection (GNU tar without -S, "
          "bsdtar --no-read-sparse)",
          detail);
    case Kind::HugeExtendedHeader:
      return fmt::format("extended header of {} bytes exceeds 1 MiB", detail);
    case Kind::BadRecord:
      return fmt::format("malformed extended header record: {}", detail);
  }
  return detail;
}

// Drops empty and "." components and keeps one trailing slash: "./a//b/" becomes "a/b/", while "."
// and "./" become an empty string, which the caller must expect. Neither Writer nor Reader calls
// this; they use names as given or stored.
std::expected<std::string, TarError> normalize_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    // A header field ends at its first NUL: such a name cannot be stored.
    std::string shown = support::utf8::decode_lossy(name);
    // Shows each NUL as a backslash and a zero. The loop ends because the replacement contains no
    // NUL itself.
    for (std::size_t at; (at = shown.find('\0')) != std::string::npos;) shown.replace(at, 1, "\\0");
    return std::unexpected(error(TarError::Kind::NulByte, std::move(shown)));
  }
  if (name.starts_with('/')) {
    return std::unexpected(error(TarError::Kind::AbsoluteName, support::utf8::decode_lossy(name)));
  }
  std::string out;
  out.reserve(name.size());
  std::size_t at = 0;
  while (at <= name.size()) {
    // find gives npos for the last component, and min turns that into the end of the name; at then
    // becomes size + 1 and stops the loop.
    std::size_t end = std::min(name.find('/', at), name.size());
    std::string_view component = name.substr(at, end - at);
    at = end + 1;
    if (component.empty() || component == ".") continue;
    // Refused rather than resolved, wherever it stands: "a/../b" fails too.
    if (component == "..") {
      return std::unexpected(
          error(TarError::Kind::ParentComponent, support::utf8::decode_lossy(name)));
    }
    if (!out.empty()) out += '/';
    out += component;
  }
  // The test for an empty result keeps "./" from turning into "/", an absolute name.
  if (name.ends_with('/') && !out.empty()) out += '/';
  return out;
}

// Owner, group and time are written as zero, so the header depends on nothing but the four
// arguments. The block starts zeroed, which ends a short name with a NUL; a name that fills the
// field has none, and field_text copes with that.
Block make_header(std::string_view name_field, unsigned mode, std::uint64_t size, char typeflag) {
  Block block{};
  std::memcpy(block.data(), name_field.data(), std::min(name_field.size(), kNameFieldSize));
  put_octal(block, kModeAt, kNumberWidth, mode);
  put_octal(block, kUidAt, kNumberWidth, 0);
  put_octal(block, kGidAt, kNumberWidth, 0);
  // The field has 12 bytes, one of them the NUL, and 8^11 is 2^33, so this is the first size that
  // octal cannot hold.
  if (size < (std::uint64_t{1} << 33)) {  // eleven octal digits
    put_octal(block, kSizeAt, kLongWidth, size);
  } else {
    put_base256(block, kSizeAt, kLongWidth, size);
  }
  put_octal(block, kMtimeAt, kLongWidth, 0);
  block[kTypeflagAt] = typeflag;
  std::memcpy(block.data() + kMagicAt, "ustar  ", 8);  // with its NUL: the GNU magic and version
  // Has to come last, as the sum covers the fields set above.
  put_octal(block, kChecksumAt, kNumberWidth, header_checksum(block));
  return block;
}

// Because the checksum field counts as blanks whatever it holds, the same function serves a header
// still being built and one read back. A block of zeros sums to 8 * 32 = 256.
std::uint32_t header_checksum(const Block& block) {
  // Every byte, then the field's own bytes exchanged for eight blanks.
  std::uint32_t sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  for (std::size_t i = kChecksumAt; i < kChecksumAt + kNumberWidth; ++i) {
    sum -= static_cast<unsigned char>(block[i]);
  }
  return sum + 8 * static_cast<std::uint32_t>(' ');
}

// Writer.

std::expected<void, TarError> Writer::append_file(std::string_view name, std::string_view data) {
  return append(name, 0644, '0', data);
}

std::expected<void, TarError> Writer::append_dir(std::string_view name) {
  return append(name, 0755, '5', {});
}

std::expected<void, TarError> Writer::finish() {
  // The end of an archive is marked by two zero blocks. They go through put() like other bytes, so
  // the flush below is still needed to deliver the remainder.
  for (std::size_t i = 0; i < 2 * kBlockSize; i += kZeros.size()) {
    if (auto ok = put(kZeros); !ok) return ok;
  }
  return flush();
}

std::expected<void, TarError> Writer::append_file_from(std::string_view name, std::uint64_t size,
                                                       int fd) {
  // The header promises size bytes before any are read. A source that ends sooner is reported as
  // ShortSource, with part of the entry already written; one that has grown is cut at size. The
  // descriptor stays open and belongs to the caller.
  if (auto ok = put_header(name, 0644, size, '0'); !ok) return ok;
  if (auto ok = put_from(fd, size, name); !ok) return ok;
  return put_padding(size);
}

std::expected<void, TarError> Writer::append(std::string_view name, unsigned mode, char typeflag,
                                             std::string_view data) {
  if (auto ok = put_header(name, mode, data.size(), typeflag); !ok) return ok;
  return put_padded(data);
}

std::expected<void, TarError> Writer::put_header(std::string_view name, unsigned mode,
                                                 std::uint64_t size, char typeflag) {
  // A name longer than the field is sent ahead as the data of an 'L' entry, with a closing NUL
  // counted in its size: 150 bytes give a size of 151 and 361 bytes of padding. The real header
  // follows with the first part of the name. A name that fills the field exactly needs no such
  // entry.
  if (name.size() > kNameFieldSize) {
    Block link = make_header(kLongLinkName, 0644, name.size() + 1, 'L');
    std::string long_name(name);
    long_name += '\0';
    if (auto ok = put({link.data(), link.size()}); !ok) return ok;
    if (auto ok = put_padded(long_name); !ok) return ok;
  }
  Block header =
      make_header(name.substr(0, std::min(name.size(), kNameFieldSize)), mode, size, typeflag);
  return put({header.data(), header.size()});
}

std::expected<void, TarError> Writer::put_from(int fd, std::uint64_t size, std::string_view name) {
  std::uint64_t done = 0;
  auto short_source = [&] {
    // Reads done at the moment of the call, so the message can say "ended after 10 of its 20
    // bytes".
    return std::unexpected(error(TarError::Kind::ShortSource, support::utf8::decode_lossy(name),
                                 fmt::format("{} of its {}", done, size)));
  };
  if (size < kIoChunk || !copier_) {
    // Read straight into the buffer, in pieces of at most one chunk.
    while (done < size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kIoChunk));
      const std::size_t at = buffer_.size();
      buffer_.resize(at + want);
      std::size_t got = 0;
      while (got < want) {
        const ssize_t n = ::read(fd, buffer_.data() + at + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // The buffer was enlarged before reading; trimming it to what arrived keeps filler bytes
          // from passing as file data.
          buffer_.resize(at + got);
          return system_error(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      buffer_.resize(at + got);
      done += got;
      if (got < want) return short_source();
      if (buffer_.size() >= kIoChunk) {
        if (auto ok = flush(); !ok) return ok;
      }
    }
    return {};
  }
  // The copier's bytes do not pass through buffer_, so the entry's header, still waiting there,
  // has to go out first.
  if (auto ok = flush(); !ok) return ok;
  while (done < size) {
    // The copier may move less than it is asked for; the loop asks again for the rest and takes
    // zero as the end of the source.
    auto copied = copier_(fd, size - done);
    if (!copied) return std::unexpected(copied.error());
    if (*copied == 0) return short_source();
    done += *copied;
  }
  return {};
}

std::expected<void, TarError> Writer::put(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kIoChunk) return flush();
  return {};
}

std::expected<void, TarError> Writer::put_padded(std::string_view data) {
  if (data.size() >= kIoChunk) {
    // Large data goes to the sink as it is, without a copy into the buffer.
    if (auto ok = flush(); !ok) return ok;
    // 600000 bytes go out as 262144, 262144 and 75712; substr shortens the last piece by itself.
    for (std::size_t at = 0; at < data.size(); at += kLargeChunk) {
      if (auto ok = sink_(data.substr(at, kLargeChunk)); !ok) return ok;
    }
  } else if (auto ok = put(data); !ok) {
    return ok;
  }
  return put_padding(data.size());
}

std::expected<void, TarError> Writer::put_padding(std::uint64_t size) {
  std::uint64_t padding = padding_of(size);
  while (padding > 0) {
    // Padding can exceed the 64 zeros at hand: 361 bytes take five full slices and one of 41.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(padding, kZeros.size()));
    if (auto ok = put(kZeros.substr(0, n)); !ok) return ok;
    padding -= n;
  }
  return {};
}

std::expected<void, TarError> Writer::flush() {
  if (buffer_.empty()) return {};
  // The sink sees a view of the buffer, which is cleared right after, so it must be done with the
  // bytes when it returns. They are dropped on failure as well and are not offered again.
  auto ok = sink_(buffer_);
  buffer_.clear();
  return ok;
}

// Reader.

std::expected<Reader, TarError> Reader::open(const std::filesystem::path& path, Source source) {
  if (source == Source::RegularFile) {
    auto file = support::files::open_regular(path);
    if (!file) return std::unexpected(error(TarError::Kind::Io, file.error().text));
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return system_error(errno);
    // release() hands the descriptor over, so from here on the Reader's destructor closes it.
    return Reader(file->release(), static_cast<std::uint64_t>(st.st_size));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may change errno.
    int code = errno;
    ::close(fd);
    return system_error(code);
  }
  // Opening a directory for reading succeeds, so it is refused here instead of failing at the
  // first read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return system_error(EISDIR);
  }
  std::optional<std::uint64_t> size;
  // A size is known for regular files alone. For a pipe it stays empty, which makes skip() read
  // instead of seek and read_data() grow its string step by step.
  if (S_ISREG(st.st_mode) && st.st_size >= 0) size = static_cast<std::uint64_t>(st.st_size);
  return Reader(fd, size);
}

Reader::Reader(Reader&& other) noexcept
    : fd_(other.fd_),
      file_size_(other.file_size_),
      offset_(other.offset_),
      buffer_(std::move(other.buffer_)),
      buffer_pos_(other.buffer_pos_),
      buffer_end_(other.buffer_end_),
      current_(std::move(other.current_)),
      data_left_(other.data_left_),
      padding_left_(other.padding_left_),
      ended_(other.ended_),
      file_hash_(std::move(other.file_hash_)) {
  // Marks the source as owning nothing; otherwise both destructors would close the same
  // descriptor.
  other.fd_ = -1;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns fewer than count bytes only at the end of the file, so callers can take a short result
// as truncation. offset_ counts bytes handed out, not bytes read ahead into the buffer.
std::expected<std::size_t, TarError> Reader::read_some(char* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    if (buffer_pos_ < buffer_end_) {
      std::size_t n = std::min(buffer_end_ - buffer_pos_, count - done);
      std::memcpy(out + done, buffer_.data() + buffer_pos_, n);
      buffer_pos_ += n;
      done += n;
      continue;
    }
    std::size_t want = count - done;
    // This point is reached with the buffer used up, so reading straight into out cannot overtake
    // buffered bytes.
    bool direct = want >= kIoChunk;
    // Only a successful read changes what the buffer holds: a read cut short by a signal must
    // leave nothing behind that could be taken for data.
    if (!direct && buffer_.size() < kIoChunk) buffer_.resize(kIoChunk);
    char* target = direct ? out + done : buffer_.data();
    std::size_t limit = direct ? std::min(want, kLargeChunk) : kIoChunk;
    ssize_t n = ::read(fd_, target, limit);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    // Hashing happens as bytes leave the file, not as they are handed out, so each is counted once
    // even if it waits in the buffer.
    if (file_hash_) file_hash_->update({target, static_cast<std::size_t>(n)});
    if (direct) {
      done += static_cast<std::size_t>(n);
    } else {
      buffer_end_ = static_cast<std::size_t>(n);
      buffer_pos_ = 0;
    }
    if (n == 0) break;
  }
  offset_ += done;
  return done;
}

std::expected<void, TarError> Reader::skip(std::uint64_t count, std::string_view place) {
  std::size_t buffered = buffer_end_ - buffer_pos_;
  if (count <= buffered) {
    buffer_pos_ += static_cast<std::size_t>(count);
    offset_ += count;
    return {};
  }
  buffer_pos_ = buffer_end_;
  offset_ += buffered;
  count -= buffered;
  // Seeking would pass over bytes that a running hash has to see. With the buffer drained just
  // above, the descriptor stands at offset_, which makes a relative seek correct.
  if (file_size_ && !file_hash_) {
    std::uint64_t left = *file_size_ > offset_ ? *file_size_ - offset_ : 0;
    // lseek may move past the end of a file without an error, so truncation has to be found by
    // arithmetic.
    if (count > left) return std::unexpected(error(TarError::Kind::Truncated, std::string(place)));
    if (::lseek(fd_, static_cast<off_t>(count), SEEK_CUR) < 0) return system_error(errno);
    offset_ += count;
    return {};
  }
  std::vector<char> sink(kIoChunk);
  while (count > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sink.size()));
    auto got = read_some(sink.data(), n);
    if (!got) return std::unexpected(got.error());
    if (*got < n) return std::unexpected(error(TarError::Kind::Truncated, std::string(place)));
    count -= n;
  }
  return {};
}

std::expected<std::size_t, TarError> Reader::claimable(std::uint64_t count, std::string_view name) {
  std::uint64_t take = count;
  // A header may claim far more than the file holds. The claim is cut to the bytes that remain, so
  // a short result here means truncation, which the caller detects later.
  if (file_size_) take = std::min(count, *file_size_ > offset_ ? *file_size_ - offset_ : 0);
  if (!support::files::fits_in_memory(take) || take > std::string().max_size()) {
    return too_large(name, count);
  }
  return static_cast<std::size_t>(take);
}

std::expected<std::string, TarError> Reader::read_data() {
  auto take = claimable(data_left_, current_);
  if (!take) return std::unexpected(take.error());
  std::string data;
  try {
    if (file_size_) {
      // The size is bounded by the bytes in the file: allocate once and read straight into it,
      // without filling the room with zeros first.
      std::optional<TarError> failed;
      // Room first: GCC 12's resize_and_overwrite gives a string that grows out of its inline
      // buffer the new capacity as its length, not the length returned.
      data.reserve(*take);
      data.resize_and_overwrite(*take, [&](char* room, std::size_t size) {
        auto got = read_some(room, size);
        // The callback can return a length but no error, so a failure is carried out through this
        // variable and the string is left empty.
        if (!got) failed = std::move(got.error());
        return got.value_or(0);
      });
      if (failed) return std::unexpected(std::move(*failed));
    } else {
      // Of unknown length (a pipe): grow as bytes arrive rather than trusting the header.
      while (data.size() < *take) {
        std::size_t before = data.size();
        data.resize(before + std::min(*take - before, kIoChunk));
        auto got = read_some(data.data() + before, data.size() - before);
        if (!got) return std::unexpected(got.error());
        data.resize(before + *got);
        if (*got == 0) break;
      }
    }
  } catch (const std::bad_alloc&) {
    return too_large(current_, data_left_);
  } catch (const std::length_error&) {
    return too_large(current_, data_left_);
  }
  // Data cut short is not an error here: the missing bytes stay owed, and the next skip over them
  // reports the truncation. read_meta checks the length itself.
  data_left_ -= data.size();
  return data;
}

void Reader::hash_whole_file() {
  // Call this before the first read, since bytes already taken from the file are not fed in
  // afterwards. It also makes skip() read through data where it could otherwise seek.
  file_hash_ = std::make_unique<support::digest::Sha256Pipe>();
}

std::expected<std::string, TarError> Reader::finish_file_digest() {
  // Without a running hash the result is an empty string. The same goes for a second call, as the
  // hash is moved out below.
  if (!file_hash_) return std::string();
  std::vector<char> sink(kLargeChunk);
  // Reads on to the end of the file, so bytes behind the closing zero blocks are part of the
  // digest too.
  for (;;) {
    auto got = read_some(sink.data(), sink.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
  }
  const auto hash = std::move(file_hash_);
  return std::string(support::digest::kPrefix) + hash->finish_hex();
}

std::expected<std::size_t, TarError> Reader::read_chunk(std::span<char> out) {
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, out.size()));
  // Zero means that the entry's data is finished or that out has no room; a file that ends early
  // gives zero as well.
  if (want == 0) return 0;
  auto got = read_some(out.data(), want);
  if (!got) return got;
  // A file that ends inside the data leaves the rest owed: the next header read fails.
  data_left_ -= *got;
  return *got;
}

std::expected<std::string, TarError> Reader::read_meta(const Entry& entry) {
  auto data = read_data();
  if (!data) return data;
  if (data->size() < entry.size) {
    return std::unexpected(
        error(TarError::Kind::Truncated,
              fmt::format("the extended header {}", support::utf8::decode_lossy(current_))));
  }
  // The padding has to be passed here, because the caller goes straight on to read the next header
  // block.
  if (auto ok = skip(padding_left_,
                     fmt::format("the padding of {}", support::utf8::decode_lossy(current_)));
      !ok) {
    return std::unexpected(ok.error());
  }
  padding_left_ = 0;
  return data;
}

std::expected<std::optional<Entry>, TarError> Reader::next() {
  if (ended_) return std::nullopt;
  if (data_left_ + padding_left_ > 0) {
    auto ok = skip(data_left_ + padding_left_,
                   fmt::format("the data of entry {}", support::utf8::decode_lossy(current_)));
    if (!ok) return std::unexpected(ok.error());
    data_left_ = padding_left_ = 0;
  }
  // What the extended headers met so far say about the entry they precede.
  std::optional<std::string> long_name;
  PaxRecords pax;
  for (;;) {
    const std::uint64_t at = offset_;
    Block block;
    auto got = read_some(block.data(), block.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0 || (*got == block.size() && all_zero(block))) {
      ended_ = true;
      return std::nullopt;
    }
    if (*got < block.size()) {
      return std::unexpected(
          error(TarError::Kind::Truncated, fmt::format("the header block at offset {}", at)));
    }
    auto stored = parse_number(block, kChecksumAt, kNumberWidth);
    if (!stored) {
      return std::unexpected(
          error(TarError::Kind::BadHeader, std::to_string(at), "unreadable checksum field"));
    }
    // Some old writers summed signed bytes; both sums are accepted.
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      bool in_field = i >= kChecksumAt && i < kChecksumAt + kNumberWidth;
      signed_sum += in_field ? ' ' : static_cast<signed char>(block[i]);
    }
    if (*stored != header_checksum(block) && static_cast<std::int64_t>(*stored) != signed_sum) {
      return std::unexpected(error(TarError::Kind::BadChecksum, std::to_string(at)));
    }
    auto size = parse_number(block, kSizeAt, kLongWidth);
    if (!size || *size > static_cast<std::uint64_t>(INT64_MAX)) {
      // Past the largest file offset: no file can hold such an entry.
      return std::unexpected(
          error(TarError::Kind::BadHeader, std::to_string(at), "unreadable size field"));
    }
    Entry entry;
    entry.typeflag = block[kTypeflagAt];
    current_ = field_text(block, 0, kNameFieldSize);

    switch (entry.typeflag) {
      case 'L':    // GNU long name of the next entry
      case 'K':    // GNU long link name
      case 'x':    // PAX extended header of the next entry
      case 'g': {  // PAX global header
        // Checked before anything is read or allocated, and before the file's end is looked for.
        if (*size > kMaxExtendedHeader) {
          return std::unexpected(error(TarError::Kind::HugeExtendedHeader, std::to_string(*size)));
        }
        entry.size = data_left_ = *size;
        padding_left_ = padding_of(*size);
        if (entry.typeflag == 'K') {
          auto ok =
              skip(data_left_ + padding_left_,
                   fmt::format("the extended header {}", support::utf8::decode_lossy(current_)));
          if (!ok) return std::unexpected(ok.error());
          data_left_ = padding_left_ = 0;
          continue;
        }
        auto data = read_meta(entry);
        if (!data) return std::unexpected(data.error());
        if (entry.typeflag == 'L') {
          long_name = data->substr(0, data->find('\0'));
          continue;
        }
        PaxRecords global;
        const bool is_global = entry.typeflag == 'g';
        if (auto ok = read_pax_records(*data, is_global, is_global ? global : pax); !ok) {
          return std::unexpected(ok.error());
        }
        continue;
      }
      default:
        break;
    }

    entry.size = pax.size.value_or(*size);
    data_left_ = entry.size;
    padding_left_ = padding_of(entry.size);
    if (pax.path) {
      entry.path = std::move(*pax.path);
    } else if (long_name) {
      entry.path = std::move(*long_name);
    } else {
      entry.path = current_;
      // The POSIX form (magic "ustar" and NUL) keeps the front of a long name in the prefix.
      if (std::memcmp(block.data() + kMagicAt, "ustar\0", 6) == 0) {
        std::string prefix = field_text(block, kPrefixAt, kPrefixSize);
        if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
      }
    }
    current_ = entry.path;
    // Sparse data stands in the archive as pieces and a map of holes: tar tools put the pieces
    // together, a reader of plain data would take the map for content.
    if (entry.typeflag == 'S' || pax.sparse) {
      return std::unexpected(
          error(TarError::Kind::Sparse,
                support::utf8::decode_lossy(pax.sparse_name.value_or(entry.path))));
    }
    // Tar tools disagree on data behind these types: some list what it holds as entries.
    if (entry.typeflag >= '1' && entry.typeflag <= '6' && entry.size != 0) {
      return std::unexpected(error(TarError::Kind::DataOfNonFile,
                                   support::utf8::decode_lossy(entry.path),
                                   std::to_string(entry.size)));
    }
    return entry;
  }
}

}  // namespace zvsdk_package::tar
