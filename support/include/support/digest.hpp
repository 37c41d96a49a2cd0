// SHA-256 digests in the system's text form: "sha256:" and 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace support::digest {

inline constexpr std::string_view kPrefix = "sha256:";

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();  // the 64 lower-case hexadecimal digits
  // Starts a new digest, as a new object would, keeping the context: after finish(), or to
  // drop what was fed so far.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
// "sha256:" + sha256_hex(bytes)
std::string sha256_digest(std::string_view bytes);
// The digest of a file's content, read in large blocks.
std::expected<std::string, files::IoError> file_sha256_digest(const std::filesystem::path& path);
// The 64 hexadecimal digits of the SHA-256 of what an open file reads from its position to its
// end, read in blocks of `block_size` bytes into one buffer; `fd` stays open.
std::expected<std::string, files::IoError> fd_sha256_hex(int fd, std::size_t block_size = 1 << 20);

std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace support::digest
