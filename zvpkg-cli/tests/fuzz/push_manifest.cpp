// push's flat manifest: the input is the content of "package.json", stored uncompressed in a
// ZIP archive built around it, so that every byte reaches the JSON reader.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/testing/fuzz.hpp"
#include "zvpkg-cli/cmd/ridevaz_run.hpp"

namespace {

std::uint32_t crc32(std::string_view bytes) {
  static const auto kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) c = kTable[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// A ZIP archive of one stored member.
std::string stored_zip(std::string_view name, std::string_view content) {
  const std::uint32_t crc = crc32(content);
  const auto size = static_cast<std::uint32_t>(content.size());
  const auto name_size = static_cast<std::uint32_t>(name.size());
  auto common = [&](std::string& out) {
    put16(out, 20);    // version needed
    put16(out, 0);     // flags
    put16(out, 0);     // stored
    put16(out, 0);     // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, name_size);
    put16(out, 0);  // extra field
  };
  std::string zip;
  put32(zip, 0x04034b50);
  common(zip);
  zip += name;
  zip += content;
  const auto directory_at = static_cast<std::uint32_t>(zip.size());
  put32(zip, 0x02014b50);
  put16(zip, 20);  // version made by
  common(zip);
  put16(zip, 0);  // comment
  put16(zip, 0);  // disk
  put16(zip, 0);  // internal attributes
  put32(zip, 0);  // external attributes
  put32(zip, 0);  // offset of the local header
  zip += name;
  const auto directory_size = static_cast<std::uint32_t>(zip.size()) - directory_at;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 1);
  put16(zip, 1);
  put32(zip, directory_size);
  put32(zip, directory_at);
  put16(zip, 0);
  return zip;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = support::testing::fuzz;
  using Kind = zvpkg::cmd::ridevaz_run::RidevazError::Kind;
  const std::string zip = stored_zip("package.json", fuzz::bytes(data, size));
  auto manifest = zvpkg::cmd::ridevaz_run::read_zip_manifest(fuzz::as_file(zip));
  if (manifest) return 0;
  (void)manifest.error().message();
  // Anything but the JSON text itself failing would mean the archive around it is wrong.
  const Kind kind = manifest.error().kind;
  fuzz::require(kind == Kind::ManifestInvalid || kind == Kind::ManifestRead,
                "the stored member does not reach the manifest reader");
  return 0;
}
