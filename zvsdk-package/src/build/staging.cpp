#include "zvsdk-package/build/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/in_order.hpp"
#include "support/utf8.hpp"
#include "support/walk.hpp"

namespace zvsdk_package::build::staging {

namespace fs = std::filesystem;
using support::files::IoError;

std::string StagingError::message() const {
  switch (kind) {
    case Kind::ManifestNotFound:
      return "semantic-module.toml not found in staging directory";
    case Kind::Io:
      return fmt::format("io error: {}", detail);
    case Kind::TomlParse:
      return fmt::format("toml parse error: {}", detail);
    case Kind::BinMissing:
      return "bin/ directory missing but build.native_helper = true";
    case Kind::BinCount:
      return fmt::format("bin/ must contain exactly one executable, found {}", count);
    case Kind::SkillMissing:
      return fmt::format("skills/{}/ directory missing but declared in module.skills", detail);
    case Kind::SkillEmpty:
      return fmt::format("skills/{}/ is empty", detail);
  }
  return {};
}

namespace {

constexpr std::string_view kBlobPrefix = "blobs/sha256/";
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

std::unexpected<StagingError> io_error(std::string text) {
  return std::unexpected(StagingError{StagingError::Kind::Io, std::move(text)});
}
std::unexpected<StagingError> io_error(const IoError& error) {
  return io_error(error.text);
}
std::unexpected<StagingError> io_errno(int code) {
  return io_error(IoError::from_errno(code).text);
}

// Names and paths as text: bytes that are not UTF-8 become U+FFFD.
std::string utf8_lossy(std::string_view s) {
  return support::utf8::decode_lossy(s);
}

// A name as it may appear inside an error text: quoted, control bytes escaped.
std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (char c : utf8_lossy(name)) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The names in a directory, "." and ".." left out, in byte order. A failure while reading the
// listing ends it quietly.
std::expected<std::vector<std::string>, IoError> list_names(const fs::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return std::unexpected(IoError::from_errno(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      ::closedir(handle);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A native executable: ELF or one of the four Mach-O magics in the first four bytes.
bool is_native_executable(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<unsigned char, 4> magic{};
  std::size_t got = 0;
  while (got < magic.size()) {
    ssize_t n = ::read(fd, magic.data() + got, magic.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < magic.size()) return false;
  static constexpr std::array<std::array<unsigned char, 4>, 5> kMagics{{
      {0x7F, 0x45, 0x4C, 0x46},
      {0xCF, 0xFA, 0xED, 0xFE},
      {0xCE, 0xFA, 0xED, 0xFE},
      {0xFE, 0xED, 0xFA, 0xCF},
      {0xFE, 0xED, 0xFA, 0xCE},
  }};
  return std::find(kMagics.begin(), kMagics.end(), magic) != kMagics.end();
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Hashes files as they are read, through one buffer and one hash state.
class Hasher {
 public:
  Hasher() : buffer_(kHashBuffer) {}

  // The SHA-256 hex of the file open as `fd` at its start, whose path is `path`, with the
  // size of its status.
  std::expected<std::string, StagingError> hash(int fd, const struct stat& status,
                                                std::string_view path) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    sha_.reset();
    auto read = support::digest::hash_file(fd, status, sha_, buffer_);
    if (!read) return io_error(read.error());
    if (*read != size) {
      return io_error(fmt::format("{}: file changed while it was read", utf8_lossy(path)));
    }
    return sha_.finish_hex();
  }

 private:
  // Reads of this size keep the kernel's copy and the hash within the processor's cache;
  // larger ones are measurably slower.
  static constexpr std::size_t kHashBuffer = std::size_t{1} << 16;
  support::digest::Sha256 sha_;
  std::vector<char> buffer_;
};

// The skill files of a scan, read and hashed on a few helper threads while the walk goes on,
// a batch of consecutive files at a time, and handed back in walk order: the entries, the
// blobs and the first failure are those of hashing each file as the walk comes to it.
class FileHashing {
 public:
  struct File {
    support::files::Fd fd;  // closed once hashed
    struct stat status;
    std::string path;        // as the scan reached the file
    std::string asset_path;  // relative to the skill's root
    std::string hex;
  };
  struct Batch {
    std::vector<File> files;  // kept for their room; the first `count` are the batch
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    std::size_t hashed = 0;  // files hashed, from the first on; the next one failed
    std::optional<StagingError> error;

    void clear() {
      count = 0;
      bytes = 0;
    }
    bool full() const { return count == kBatchFiles || bytes >= kBatchBytes; }
    File& add() {
      if (count == files.size()) files.emplace_back();
      return files[count++];
    }
  };

  FileHashing()
      : hashers_(kHelpers + 1),
        batches_(support::in_order::helper_count(kHelpers), kBatches,
                 [this](Batch& batch, unsigned worker) { hash(batch, hashers_[worker]); }) {}

  // The caller's own hasher, for a file it hashes itself while no batch is out.
  Hasher& own() { return hashers_[0]; }
  support::in_order::Pipeline<Batch>& batches() { return batches_; }

 private:
  // A few helpers keep up with the walk; the files open at a time (a batch's files are open
  // until hashed) stay far below any limit.
  static constexpr unsigned kHelpers = 4;
  static constexpr std::size_t kBatches = 4 * kHelpers;
  static constexpr std::size_t kBatchFiles = 16;
  static constexpr std::uint64_t kBatchBytes = std::uint64_t{1} << 20;

  static void hash(Batch& batch, Hasher& hasher) {
    batch.hashed = 0;
    batch.error.reset();
    for (; batch.hashed < batch.count; ++batch.hashed) {
      File& file = batch.files[batch.hashed];
      try {
        auto hex = hasher.hash(file.fd.get(), file.status, file.path);
        if (!hex) {
          batch.error = std::move(hex.error());
          break;
        }
        file.hex = std::move(*hex);
      } catch (const std::bad_alloc&) {
        batch.error = io_errno(ENOMEM).error();
        break;
      }
      file.fd.reset();
    }
    for (std::size_t i = batch.hashed; i < batch.count; ++i) batch.files[i].fd.reset();
  }

  std::vector<Hasher> hashers_;  // one per worker, the caller's first
  support::in_order::Pipeline<Batch> batches_;
};

std::expected<void, StagingError> collect(const fs::path& root, const fs::path& dir,
                                          std::vector<model::SkillAssetEntry>& entries,
                                          BlobSet& blobs, const fs::path& boundary,
                                          FileHashing& hashing);

model::RefDescriptor json_descriptor(std::string_view bytes, std::string path) {
  model::RefDescriptor descriptor;
  descriptor.media_type = "application/json";
  descriptor.digest = support::digest::sha256_digest(bytes);
  descriptor.size = bytes.size();
  descriptor.path = std::move(path);
  return descriptor;
}

// A failure of the skill walk as the scan reports it. Listing, opening and reading keep the
// system's text alone; a status that cannot be read and a refused link name the entry.
std::unexpected<StagingError> walk_error(const fs::path& dir, const support::walk::WalkError& e) {
  using Kind = support::walk::WalkError::Kind;
  const std::string path = e.path.empty() ? dir.string() : (dir / e.path).string();
  switch (e.kind) {
    case Kind::Open:
    case Kind::List:
      return io_error(e.io);
    case Kind::Status:
      return io_error(fmt::format("{}: {}", path, e.io.text));
    case Kind::LinkOutside:
      return io_error(fmt::format("{}: symbolic link leads outside the staging directory", path));
    case Kind::LinkCycle:
      return io_error(fmt::format("directory link cycle at {}", path));
  }
  return io_error(e.io);
}

// A skill name becomes one directory name under skills/; anything else is refused before the
// file system is asked about it.
bool valid_skill_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::expected<StagedModule, StagingError> scan(const fs::path& dir) {
  // 1. The manifest must exist (links followed); why it does not is not reported.
  fs::path manifest_path = dir / "semantic-module.toml";
  struct stat st {};
  if (::stat(manifest_path.c_str(), &st) != 0) {
    return std::unexpected(StagingError{StagingError::Kind::ManifestNotFound});
  }

  // 2. Read it whole as UTF-8 text.
  auto text = support::files::read_file(manifest_path);
  if (!text) return io_error(text.error());
  if (!support::utf8::valid(*text)) return io_error(std::string(kInvalidUtf8));

  // 3. Parse it.
  auto manifest = zvsdk_manifest::model::read_module_manifest(*text);
  if (!manifest) {
    return std::unexpected(StagingError{StagingError::Kind::TomlParse, manifest.error().message()});
  }

  StagedModule staged;
  staged.manifest = std::move(*manifest);
  FileHashing hashing;
  BlobSet blobs;

  // 4. The native helper: exactly one executable among the regular files of bin/.
  if (staged.manifest.build.native_helper) {
    fs::path bin = dir / "bin";
    if (!is_dir(bin)) return std::unexpected(StagingError{StagingError::Kind::BinMissing});
    auto names = list_names(bin);
    if (!names) return io_error(names.error());
    std::vector<std::string> executables;
    for (const std::string& name : *names) {
      struct stat entry {};
      if (::lstat((bin / name).c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
      if (is_native_executable(bin / name)) executables.push_back(name);
    }
    if (executables.size() != 1) {
      return std::unexpected(StagingError{StagingError::Kind::BinCount, {}, executables.size()});
    }
    const fs::path path = bin / executables.front();
    support::files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return io_errno(errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return io_errno(errno);
    if (!S_ISREG(status.st_mode)) return io_error(support::files::not_regular_file(false));
    const auto size = static_cast<std::uint64_t>(status.st_size);
    auto hex = hashing.own().hash(fd.get(), status, path.native());
    if (!hex) return std::unexpected(std::move(hex.error()));
    model::NativeBinaryRef binary;
    binary.name = utf8_lossy(executables.front());
    binary.digest = fmt::format("sha256:{}", *hex);
    binary.size = size;
    binary.arch = "x86";
    binary.os = "linux";
    binary.blob_path = fmt::format("{}{}", kBlobPrefix, *hex);
    staged.native_binaries.push_back(std::move(binary));
    blobs.add(std::move(*hex),
              content::FileSource{path.native(), content::FileIdentity::of(status)});
  }

  // 5. Each declared skill: a directory under skills/ with at least one file.
  for (const std::string& name : staged.manifest.module.skills) {
    if (!valid_skill_name(name)) {
      return io_error(fmt::format("invalid skill name {}: a skill is one directory under skills/",
                                  quote_name(name)));
    }
    fs::path skill_dir = dir / "skills" / name;
    if (!is_dir(skill_dir)) {
      return std::unexpected(StagingError{StagingError::Kind::SkillMissing, name});
    }
    std::vector<model::SkillAssetEntry> entries;
    auto collected = collect(skill_dir, skill_dir, entries, blobs, dir, hashing);
    if (!collected) return std::unexpected(std::move(collected.error()));
    if (entries.empty()) return std::unexpected(StagingError{StagingError::Kind::SkillEmpty, name});
    model::SkillAssetRef ref;
    ref.skill_id = name;
    ref.entries = std::move(entries);
    staged.skill_assets.push_back(std::move(ref));
  }

  staged.blobs = blobs.take();

  // 6, 7. The reference files and their exact descriptors.
  if (!staged.native_binaries.empty()) {
    std::string bytes = model::write_native_binaries(staged.native_binaries);
    staged.native_binaries_ref = json_descriptor(bytes, "refs/native_binaries.json");
    staged.ref_files.emplace("native_binaries.json", std::move(bytes));
  }
  if (!staged.skill_assets.empty()) {
    std::string bytes = model::write_skill_assets(staged.skill_assets);
    staged.skill_assets_ref = json_descriptor(bytes, "refs/skill_assets.json");
    staged.ref_files.emplace("skill_assets.json", std::move(bytes));
  }
  return staged;
}

std::expected<void, StagingError> collect(const fs::path& root, const fs::path& dir,
                                          std::vector<model::SkillAssetEntry>& entries,
                                          BlobSet& blobs, const fs::path& boundary,
                                          FileHashing& hashing) {
  auto walk = support::walk::Walk::open(
      dir, {.follow_links = true, .boundary = boundary.empty() ? root : boundary});
  if (!walk) return walk_error(dir, walk.error());
  // "." when `dir` is the root, however either is spelled ("skills/s" against "skills/s/").
  std::string prefix =
      dir.lexically_normal().lexically_relative(root.lexically_normal()).generic_string();
  if (prefix == ".") prefix.clear();
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  // Each file's path is the directory's and the walk's, joined as text.
  std::string dir_text = dir.native();
  if (!dir_text.empty() && dir_text.back() != '/') dir_text += '/';

  auto& batches = hashing.batches();
  // The oldest batch given, once hashed, becomes entries and blobs.
  auto take_oldest = [&]() -> std::expected<void, StagingError> {
    FileHashing::Batch& batch = batches.oldest();
    for (std::size_t i = 0; i < batch.hashed; ++i) {
      FileHashing::File& file = batch.files[i];
      model::SkillAssetEntry asset;
      asset.path = std::move(file.asset_path);
      asset.digest.reserve(kDigestPrefix.size() + file.hex.size());
      asset.digest.append(kDigestPrefix).append(file.hex);
      asset.size = static_cast<std::uint64_t>(file.status.st_size);
      asset.blob_path.reserve(kBlobPrefix.size() + file.hex.size());
      asset.blob_path.append(kBlobPrefix).append(file.hex);
      entries.push_back(std::move(asset));
      blobs.add(std::move(file.hex),
                content::FileSource{std::move(file.path), content::FileIdentity::of(file.status)});
    }
    if (batch.hashed < batch.count) return std::unexpected(std::move(*batch.error));
    batches.take();
    return {};
  };
  // The batch being filled, if any, is given; then every batch is taken.
  bool filling = false;
  auto take_all = [&]() -> std::expected<void, StagingError> {
    if (filling) batches.give();
    filling = false;
    while (!batches.empty()) {
      if (auto ok = take_oldest(); !ok) return ok;
    }
    return {};
  };
  for (;;) {
    auto entry = walk->next();
    if (!entry) {
      // The files before come first, and may have failed first.
      if (auto ok = take_all(); !ok) return ok;
      return walk_error(dir, entry.error());
    }
    if (!*entry) return take_all();
    // Directories are entered; sockets, pipes and devices are skipped.
    if ((*entry)->type != support::walk::Type::Regular) continue;
    if (!filling) {
      if (batches.full()) {
        if (auto ok = take_oldest(); !ok) return ok;
      }
      batches.next().clear();
      filling = true;
    }
    FileHashing::Batch& batch = batches.next();
    FileHashing::File& file = batch.add();
    file.status = (*entry)->status;
    file.path.assign(dir_text).append((*entry)->path);
    file.asset_path.assign(prefix).append((*entry)->path);
    if (!support::utf8::valid(file.asset_path)) file.asset_path = utf8_lossy(file.asset_path);
    file.fd = walk->take_file();
    batch.bytes += static_cast<std::uint64_t>(file.status.st_size);
    if (batch.full()) {
      batches.give();
      filling = false;
    }
  }
}

}  // namespace

void BlobSet::add(std::string key, content::Content content) {
  items_.emplace_back(std::move(key), std::move(content));
}

Blobs BlobSet::take() {
  // By key, and of equal keys in the order found, so that the first stays; the indices move,
  // not the contents.
  std::vector<std::uint32_t> order(items_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    const int c = items_[a].first.compare(items_[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  Blobs blobs;
  for (std::uint32_t i : order) {
    auto& [key, content] = items_[i];
    if (!blobs.empty() && std::prev(blobs.end())->first == key) continue;
    blobs.emplace_hint(blobs.end(), std::move(key), std::move(content));
  }
  std::vector<std::pair<std::string, content::Content>>().swap(items_);
  return blobs;
}

std::expected<void, StagingError> collect_skill_files(const fs::path& root, const fs::path& dir,
                                                      std::vector<model::SkillAssetEntry>& entries,
                                                      BlobSet& blobs, const fs::path& boundary) {
  try {
    FileHashing hashing;
    return collect(root, dir, entries, blobs, boundary, hashing);
  } catch (const std::bad_alloc&) {
    return io_errno(ENOMEM);
  }
}

std::expected<StagedModule, StagingError> scan_staging_dir(const fs::path& dir) {
  try {
    return scan(dir);
  } catch (const std::bad_alloc&) {
    return io_errno(ENOMEM);
  }
}

}  // namespace zvsdk_package::build::staging
