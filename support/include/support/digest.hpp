// SHA-256 digests in the system's text form: "sha256:" and 64 lower-case hexadecimal digits.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Incremental SHA-256 computed on a helper thread, for one long stream that is read while it is
// hashed: update() copies the bytes into one of a few chunks and returns, so the caller may
// reuse its memory at once and go on reading while earlier chunks are hashed. When no thread
// can be started the bytes are hashed in update() itself.
class Sha256Pipe {
 public:
  Sha256Pipe();
  ~Sha256Pipe();  // stops the helper; what was fed and not finished is dropped
  Sha256Pipe(const Sha256Pipe&) = delete;
  Sha256Pipe& operator=(const Sha256Pipe&) = delete;

  void update(std::string_view bytes);
  // Waits for every chunk to be hashed; the 64 lower-case hexadecimal digits. Call it once.
  std::string finish_hex();

 private:
  struct Shared;
  void submit();
  std::unique_ptr<Shared> shared_;
};

std::string sha256_hex(std::string_view bytes);
// "sha256:" + sha256_hex(bytes)
std::string sha256_digest(std::string_view bytes);
// The digest of a file's content, read in large blocks.
std::expected<std::string, files::IoError> file_sha256_digest(const std::filesystem::path& path);
// The 64 hexadecimal digits of the SHA-256 of what an open file reads from its position to its
// end, read in blocks of `block_size` bytes into one buffer; `fd` stays open.
std::expected<std::string, files::IoError> fd_sha256_hex(int fd, std::size_t block_size = 1 << 20);

// Feeds what `fd` holds from its position on into `hash`, read through `buffer`, up to `limit`
// bytes or to the end; returns how many bytes were read.
std::expected<std::uint64_t, files::IoError> hash_stream(int fd, Sha256& hash,
                                                         std::span<char> buffer,
                                                         std::uint64_t limit = UINT64_MAX);
// The same for the whole of a regular file open as `fd` at its start, whose status the caller
// has taken: up to `status.st_size` bytes. The holes of a sparse file are hashed as the zeros
// they read as, without reading them.
std::expected<std::uint64_t, files::IoError> hash_file(int fd, const struct stat& status,
                                                       Sha256& hash, std::span<char> buffer);

// sha256_digest of each input, in input order. Large inputs are hashed on several threads at
// once (up to the processor count), joined before the call returns; small ones here.
std::vector<std::string> sha256_digests(std::span<const std::string_view> inputs);

// Lower-case hexadecimal digits, two per byte: into a caller's buffer of 2 * size characters,
// or as a new text.
void to_hex(const std::uint8_t* data, std::size_t size, char* out);
std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace support::digest
