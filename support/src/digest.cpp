#include "support/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "support/in_order.hpp"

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

// Sha256Pipe: chunks go from the caller to the helper through `filled` and come back through
// `free`; the chunk being filled belongs to the caller alone. The helper starts with the first
// full chunk, so a short stream costs neither a thread nor more memory than its own size.
struct Sha256Pipe::Shared {
  static constexpr std::size_t kChunkSize = std::size_t{1} << 20;
  // Enough chunks in flight that a helper held up for a moment does not stall the reading.
  static constexpr std::size_t kChunks = 16;

  std::mutex mutex;
  std::condition_variable has_filled;
  std::condition_variable has_free;
  std::vector<std::string> chunks = std::vector<std::string>(kChunks);
  std::deque<std::size_t> filled;
  std::vector<std::size_t> free;
  bool closing = false;
  Sha256 hash;
  std::optional<std::thread> helper;
  bool inline_only = false;  // no thread could be started: the caller hashes
  std::optional<std::size_t> current;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      has_filled.wait(lock, [&] { return !filled.empty() || closing; });
      if (filled.empty()) return;
      const std::size_t chunk = filled.front();
      filled.pop_front();
      lock.unlock();
      hash.update(chunks[chunk]);
      chunks[chunk].clear();
      lock.lock();
      free.push_back(chunk);
      has_free.notify_one();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    has_filled.notify_one();
    helper->join();
    helper.reset();
  }
};

Sha256Pipe::Sha256Pipe() : shared_(std::make_unique<Shared>()) {
  shared_->free.resize(Shared::kChunks);
  std::iota(shared_->free.begin(), shared_->free.end(), std::size_t{0});
}

Sha256Pipe::~Sha256Pipe() {
  if (shared_->helper) shared_->stop();
}

void Sha256Pipe::submit() {
  Shared& s = *shared_;
  std::string& chunk = s.chunks[*s.current];
  if (!s.helper && !s.inline_only) {
    try {
      s.helper.emplace([shared = &s] { shared->run(); });
    } catch (const std::system_error&) {
      s.inline_only = true;
    }
  }
  if (s.inline_only) {
    s.hash.update(chunk);
    chunk.clear();
    return;
  }
  {
    std::lock_guard lock(s.mutex);
    s.filled.push_back(*s.current);
  }
  s.has_filled.notify_one();
  s.current.reset();
}

void Sha256Pipe::update(std::string_view bytes) {
  Shared& s = *shared_;
  while (!bytes.empty()) {
    if (!s.current) {
      std::unique_lock lock(s.mutex);
      s.has_free.wait(lock, [&] { return !s.free.empty(); });
      s.current = s.free.back();
      s.free.pop_back();
    }
    std::string& chunk = s.chunks[*s.current];
    const std::size_t n = std::min(bytes.size(), Shared::kChunkSize - chunk.size());
    chunk.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (chunk.size() == Shared::kChunkSize) submit();
  }
}

std::string Sha256Pipe::finish_hex() {
  Shared& s = *shared_;
  if (s.current) {
    if (s.helper) {
      submit();
    } else {
      s.hash.update(s.chunks[*s.current]);
      s.chunks[*s.current].clear();
    }
  }
  if (s.helper) s.stop();
  return s.hash.finish_hex();
}

void to_hex(const std::uint8_t* data, std::size_t size, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  std::string out(size * 2, '\0');
  to_hex(data, size, out.data());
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

std::vector<std::string> sha256_digests(std::span<const std::string_view> inputs) {
  // Below this much in all, starting threads costs more than it saves.
  constexpr std::uint64_t kParallelFrom = std::uint64_t{16} << 20;
  constexpr unsigned kMaxThreads = 16;
  std::vector<std::string> out(inputs.size());
  std::uint64_t total = 0;
  for (std::string_view input : inputs) total += input.size();
  // This thread and the helpers that the processors allow, no more threads than inputs.
  const auto wanted = static_cast<unsigned>(std::clamp<std::size_t>(inputs.size(), 1, kMaxThreads));
  const unsigned threads = total < kParallelFrom ? 1 : 1 + in_order::helper_count(wanted - 1);

  // The largest first, so that no thread is left with a large input at the end.
  std::vector<std::size_t> order(inputs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return inputs[a].size() > inputs[b].size(); });
  std::atomic<std::size_t> next{0};
  // Contexts are made here, where their failure to allocate can be reported as an exception.
  std::vector<Sha256> hashers(threads);
  const auto work = [&](Sha256& h) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
      h.reset();
      h.update(inputs[order[i]]);
      out[order[i]] = std::string(kPrefix) + h.finish_hex();
    }
  };
  {
    std::vector<std::jthread> helpers;
    try {
      for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, std::ref(hashers[t]));
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started and this one do the rest.
    }
    work(hashers[0]);
  }
  return out;
}

}  // namespace support::digest
