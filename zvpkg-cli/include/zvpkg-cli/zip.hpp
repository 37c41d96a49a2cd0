// Reading one member of a ZIP archive, through libarchive (stored, deflate, bzip2, lzma, xz and
// zstd members).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zvpkg::zip {

struct ZipError {
  enum class Kind {
    Open,      // the file cannot be opened
    Format,    // not a ZIP archive, or its directory is damaged
    Missing,   // no member of that name, or it cannot be opened (encrypted, unknown method)
    Read,      // the member's data is damaged (a CRC error among them)
    TooLarge,  // the member holds more than the limit
  };
  Kind kind;
  std::string detail;  // Open: the system's text; Format, Read: libarchive's

  // Open, Format, Read: the detail; Missing: "no such member"; TooLarge: "member exceeds the
  // size limit".
  std::string message() const;
};

// The whole content of the first member named exactly `name`, read to its end so that its
// checksum is checked. More than `limit` bytes of content is an error, never a shortened read.
std::expected<std::string, ZipError> read_member(const std::filesystem::path& archive,
                                                 std::string_view name, std::uint64_t limit);

}  // namespace zvpkg::zip
