#include "zvsdk-package/build/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/utf8.hpp"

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

// The names in a directory, "." and ".." left out, in byte order. With `tolerant`, a failure
// while reading the listing ends it quietly instead of failing.
std::expected<std::vector<std::string>, IoError> list_names(const fs::path& dir, bool tolerant) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return std::unexpected(IoError::from_errno(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      int code = errno;
      ::closedir(handle);
      if (code != 0 && !tolerant) return std::unexpected(IoError::from_errno(code));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::string, IoError> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(IoError::from_errno(errno));
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// True when the resolved path `inner` is `outer` or lies below it (both resolved).
bool within(std::string_view inner, std::string_view outer) {
  if (outer == "/") return true;
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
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

model::RefDescriptor json_descriptor(std::string_view bytes, std::string path) {
  model::RefDescriptor descriptor;
  descriptor.media_type = "application/json";
  descriptor.digest = support::digest::sha256_digest(bytes);
  descriptor.size = bytes.size();
  descriptor.path = std::move(path);
  return descriptor;
}

// The walk below one skill directory. Directories on the current path are kept by device and
// inode so that a cycle of directory links is caught instead of followed forever.
struct SkillWalk {
  std::string boundary;  // resolved; links may not lead outside it
  std::vector<model::SkillAssetEntry>& entries;
  Blobs& blobs;
  std::vector<std::pair<dev_t, ino_t>> open_dirs;

  bool on_path(const struct stat& st) const {
    return std::find(open_dirs.begin(), open_dirs.end(), std::pair{st.st_dev, st.st_ino}) !=
           open_dirs.end();
  }

  std::expected<void, StagingError> walk(const fs::path& dir, const std::string& rel) {
    auto names = list_names(dir, false);
    if (!names) return io_error(names.error());
    for (const std::string& name : *names) {
      fs::path path = dir / name;
      std::string entry_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;  // gone since the listing
      if (S_ISLNK(st.st_mode)) {
        if (::stat(path.c_str(), &st) != 0) continue;  // a broken link
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        auto target = real_path(path);
        if (!target) return io_error(target.error());
        if (!within(*target, boundary)) {
          return io_error(
              fmt::format("{}: symbolic link leads outside the staging directory", path.string()));
        }
      }
      if (S_ISDIR(st.st_mode)) {
        if (on_path(st)) return io_error(fmt::format("directory link cycle at {}", path.string()));
        open_dirs.emplace_back(st.st_dev, st.st_ino);
        auto walked = walk(path, entry_rel);
        open_dirs.pop_back();
        if (!walked) return walked;
      } else if (S_ISREG(st.st_mode)) {
        auto bytes = support::files::read_file(path);
        if (!bytes) return io_error(bytes.error());
        std::string hex = support::digest::sha256_hex(*bytes);
        model::SkillAssetEntry entry;
        entry.path = utf8_lossy(entry_rel);
        entry.digest = fmt::format("sha256:{}", hex);
        entry.size = bytes->size();
        entry.blob_path = fmt::format("{}{}", kBlobPrefix, hex);
        entries.push_back(std::move(entry));
        blobs.try_emplace(std::move(hex), std::move(*bytes));
      }
      // Sockets, pipes and devices are skipped.
    }
    return {};
  }
};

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

  // 4. The native helper: exactly one executable among the regular files of bin/.
  if (staged.manifest.build.native_helper) {
    fs::path bin = dir / "bin";
    if (!is_dir(bin)) return std::unexpected(StagingError{StagingError::Kind::BinMissing});
    auto names = list_names(bin, true);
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
    auto bytes = support::files::read_file(bin / executables.front());
    if (!bytes) return io_error(bytes.error());
    std::string hex = support::digest::sha256_hex(*bytes);
    model::NativeBinaryRef binary;
    binary.name = utf8_lossy(executables.front());
    binary.digest = fmt::format("sha256:{}", hex);
    binary.size = bytes->size();
    binary.arch = "x86";
    binary.os = "linux";
    binary.blob_path = fmt::format("{}{}", kBlobPrefix, hex);
    staged.native_binaries.push_back(std::move(binary));
    staged.blobs.try_emplace(std::move(hex), std::move(*bytes));
  }

  // 5. Each declared skill: a directory under skills/ with at least one file.
  std::string boundary;
  for (const std::string& name : staged.manifest.module.skills) {
    if (!valid_skill_name(name)) {
      return io_error(fmt::format("invalid skill name {}: a skill is one directory under skills/",
                                  quote_name(name)));
    }
    fs::path skill_dir = dir / "skills" / name;
    if (!is_dir(skill_dir)) {
      return std::unexpected(StagingError{StagingError::Kind::SkillMissing, name});
    }
    if (boundary.empty()) {
      auto resolved = real_path(dir);
      if (!resolved) return io_error(resolved.error());
      boundary = std::move(*resolved);
    }
    std::vector<model::SkillAssetEntry> entries;
    auto collected = collect_skill_files(skill_dir, skill_dir, entries, staged.blobs, boundary);
    if (!collected) return std::unexpected(std::move(collected.error()));
    if (entries.empty()) return std::unexpected(StagingError{StagingError::Kind::SkillEmpty, name});
    model::SkillAssetRef ref;
    ref.skill_id = name;
    ref.entries = std::move(entries);
    staged.skill_assets.push_back(std::move(ref));
  }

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

}  // namespace

std::expected<void, StagingError> collect_skill_files(const fs::path& root, const fs::path& dir,
                                                      std::vector<model::SkillAssetEntry>& entries,
                                                      Blobs& blobs, const fs::path& boundary) {
  try {
    auto resolved_boundary = real_path(boundary.empty() ? root : boundary);
    if (!resolved_boundary) return io_error(resolved_boundary.error());
    auto resolved_dir = real_path(dir);
    if (!resolved_dir) return io_error(resolved_dir.error());
    if (!within(*resolved_dir, *resolved_boundary)) {
      return io_error(
          fmt::format("{}: symbolic link leads outside the staging directory", dir.string()));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return io_errno(errno);
    SkillWalk walker{std::move(*resolved_boundary), entries, blobs, {}};
    walker.open_dirs.emplace_back(st.st_dev, st.st_ino);
    // "." when `dir` is the root, however either is spelled ("skills/s" against "skills/s/").
    std::string rel =
        dir.lexically_normal().lexically_relative(root.lexically_normal()).generic_string();
    if (rel == ".") rel.clear();
    return walker.walk(dir, rel);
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
