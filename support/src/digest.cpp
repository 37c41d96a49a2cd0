#include "support/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace support::digest {

namespace {

// Fetched once: the implicit fetch of EVP_sha256() on every initialisation costs more than
// hashing a short text.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

// Large enough that a read costs little next to hashing it, small enough to stay in the
// processor's cache between the two.
constexpr std::size_t kStreamBuffer = std::size_t{1} << 16;
}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex2(state_->ctx, sha256_md(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

void Sha256::reset() {
  if (EVP_DigestInit_ex2(state_->ctx, sha256_md(), nullptr) != 1) throw std::bad_alloc();
}

std::string Sha256::finish_hex() {
  auto raw = finish();
  return to_hex(raw.data(), raw.size());
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string sha256_digest(std::string_view bytes) {
  return std::string(kPrefix) + sha256_hex(bytes);
}

std::expected<std::string, files::IoError> file_sha256_digest(const std::filesystem::path& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(files::IoError::from_errno(errno));
  Sha256 h;
  std::vector<char> buf(kStreamBuffer);
  auto read = hash_stream(fd.get(), h, buf);
  if (!read) return std::unexpected(read.error());
  return std::string(kPrefix) + h.finish_hex();
}

std::expected<std::string, files::IoError> fd_sha256_hex(int fd, std::size_t block_size) {
  Sha256 h;
  std::vector<char> buf(block_size);
  auto read = hash_stream(fd, h, buf);
  if (!read) return std::unexpected(read.error());
  return h.finish_hex();
}

std::expected<std::uint64_t, files::IoError> hash_stream(int fd, Sha256& hash,
                                                         std::span<char> buffer,
                                                         std::uint64_t limit) {
  std::uint64_t done = 0;
  while (done < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - done));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::IoError::from_errno(errno));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

std::expected<std::uint64_t, files::IoError> hash_file(int fd, const struct stat& status,
                                                       Sha256& hash, std::span<char> buffer) {
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // Only a file with fewer blocks than bytes can have holes; any other is simply read.
  if (static_cast<std::uint64_t>(status.st_blocks) * 512 >= size) {
    return hash_stream(fd, hash, buffer, size);
  }
  static const std::array<char, 1 << 16> kZeros{};
  std::uint64_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0 && errno == ENXIO) data = static_cast<off_t>(size);  // a hole to the end
    if (data < 0) return std::unexpected(files::IoError::from_errno(errno));
    for (auto hole_end = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), size);
         pos < hole_end;) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kZeros.size(), hole_end - pos));
      hash.update(std::string_view(kZeros.data(), n));
      pos += n;
    }
    if (pos >= size) break;
    off_t hole = ::lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
    if (hole < 0) return std::unexpected(files::IoError::from_errno(errno));
    // SEEK_HOLE left the position at the hole: read the data from where it starts.
    if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) {
      return std::unexpected(files::IoError::from_errno(errno));
    }
    const std::uint64_t want =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size) - pos;
    auto read = hash_stream(fd, hash, buffer, want);
    if (!read) return read;
    pos += *read;
    if (*read < want) break;  // the file is shorter than it was
  }
  return pos;
}

}  // namespace support::digest
