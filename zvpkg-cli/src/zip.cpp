/*
 * Reads one named member of a ZIP file into memory, within a limit on its size. read_member opens
 * the file, walks the headers through libarchive until the name matches, then collects the data
 * block by block. A failure is returned as a ZipError, whose kind tells the caller what went wrong
 * and whose message gives the text for it.
 */
#include "zvpkg-cli/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zvpkg::zip {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::unexpected<ZipError> failure(ZipError::Kind kind, std::string detail = {}) {
  return std::unexpected(ZipError{kind, std::move(detail)});
}

std::string archive_text(archive* a) {
  // The result may be null, from which a std::string must not be built.
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// Closes the descriptor when reading ends; libarchive does not own it.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string ZipError::message() const {
  switch (kind) {
    case Kind::Open:
    case Kind::Format:
    case Kind::Read:
      return detail;
    case Kind::Missing:
      return "no such member";
    case Kind::TooLarge:
      return "member exceeds the size limit";
  }
  return detail;
}

std::expected<std::string, ZipError> read_member(const std::filesystem::path& path,
                                                 std::string_view name, std::uint64_t limit) {
  // Declared before the archive and so destroyed after it: libarchive is done with the descriptor
  // by the time it is closed.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return failure(ZipError::Kind::Open, std::strerror(errno));

  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return failure(ZipError::Kind::Format, "out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_fd(a.get(), file.fd, 1 << 16) != ARCHIVE_OK) {
    return failure(ZipError::Kind::Format, archive_text(a.get()));
  }

  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return failure(ZipError::Kind::Missing);
    // A warning still leaves a usable header; codes below ARCHIVE_WARN end the search.
    if (rc < ARCHIVE_WARN) return failure(ZipError::Kind::Format, archive_text(a.get()));
    const char* entry_name = archive_entry_pathname(entry);
    // The whole path must match exactly, and the first of several equal names wins.
    if (entry_name != nullptr && name == entry_name) break;
  }
  // An encrypted member is reported as if it were absent.
  if (archive_entry_is_encrypted(entry)) return failure(ZipError::Kind::Missing);
  // Refuses early by the declared size, where the header gives one; the loop below holds the limit
  // against the bytes really delivered.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
      static_cast<std::uint64_t>(archive_entry_size(entry)) > limit) {
    return failure(ZipError::Kind::TooLarge);
  }

  std::string content;
  char buffer[1 << 16];
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      // A member whose method libarchive lacks cannot be opened at all; anything else is damage
      // in the data (a CRC mismatch arrives as a warning at its end, and fails all the same).
      std::string text = archive_text(a.get());
      if (content.empty() && text.starts_with("Unsupported ZIP compression method")) {
        return failure(ZipError::Kind::Missing);
      }
      return failure(ZipError::Kind::Read, std::move(text));
    }
    // Checked before appending, so content never outgrows the limit: with a limit of 100000, a
    // block of 65536 bytes fits, and 40000 more would make 105536 and fail.
    if (content.size() + static_cast<std::uint64_t>(n) > limit) {
      return failure(ZipError::Kind::TooLarge);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace zvpkg::zip
