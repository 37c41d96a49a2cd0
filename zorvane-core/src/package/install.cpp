#include "zorvane-core/package/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"
#include "zorvane-core/package/paths.hpp"
#include "zorvane-core/package/validation.hpp"
#include "zvsdk-package/model.hpp"

namespace zorvane_core::package::install {

namespace {

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !support::utf8::valid(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    std::string home = found->pw_dir;
    if (home.empty() || !support::utf8::valid(home)) return std::nullopt;
    return home;
  }
}

std::string dirs_or_fallback() {
  if (auto dir = environment_text("ZORVANE_PACKAGE_DIR")) return *dir;
  // Without HOME (a service unit, cron) the account's home is used before "/tmp": governance
  // state does not belong in a directory that every user can write.
  std::string home = environment_text("HOME").or_else(account_home).value_or("/tmp");
  return paths::join(home, ".local/share/zorvane/packages");
}

std::string default_store_path() {
  return paths::join(dirs_or_fallback(), "store");
}

std::string default_inventory_path() {
  return paths::join(dirs_or_fallback(), "inventory.json");
}

std::string InstallError::message() const {
  switch (kind) {
    case Kind::ReadPackage:
      return fmt::format("failed to read package: {}", text);
    case Kind::Validation:
      return fmt::format("package validation failed: {}", text);
    case Kind::Metadata:
      return fmt::format("metadata validation failed: {}", text);
    case Kind::Inventory:
      return fmt::format("inventory error: {}", inventory.message());
    case Kind::Io:
      return fmt::format("io error: {}", text);
    case Kind::BlobDigestMismatch:
      return fmt::format("blob digest mismatch for {}: expected {}, got {}", text, expected,
                         actual);
    case Kind::MissingBlob:
      return fmt::format("missing blob in archive: {}", text);
    case Kind::InvalidBlobIndex:
      return fmt::format("invalid blob index: {}", text);
    case Kind::DigestMismatch:
      return fmt::format("digest mismatch for {}: expected {}, got {}", text, expected, actual);
  }
  return text;
}

namespace {

namespace fs = std::filesystem;
namespace model = zvsdk_package::model;
using Kind = InstallError::Kind;
using inventory::InstalledPackageRecord;
using inventory::InventoryError;
using inventory::PackageInventory;
using support::files::Fd;

constexpr std::string_view kNativeIndex = "native_binaries.json";
constexpr std::string_view kSkillIndex = "skill_assets.json";

std::unexpected<InstallError> fail(Kind kind, std::string text) {
  return std::unexpected(InstallError{.kind = kind, .text = std::move(text)});
}

std::unexpected<InstallError> io_failure(int code) {
  return fail(Kind::Io, support::files::IoError::from_errno(code).text);
}

std::unexpected<InstallError> inventory_failure(InventoryError error) {
  return std::unexpected(InstallError{.kind = Kind::Inventory, .inventory = std::move(error)});
}

std::string shown(const fs::path& path) {
  return support::utf8::decode_lossy(path.native());
}

// A name from the archive as an error shows it: as text, a NUL written out.
std::string shown_name(std::string_view name) {
  std::string text = support::utf8::decode_lossy(name);
  for (std::size_t at; (at = text.find('\0')) != std::string::npos;) text.replace(at, 1, "\\0");
  return fmt::format("`{}`", text);
}

// The path rule: names from the archive never lead out of the folder they are joined to. A
// package id or version names one folder; the other names are relative paths below one.
std::expected<void, InstallError> check_folder_name(std::string_view what, std::string_view name) {
  if (zvsdk_package::archive::is_safe_relative_key(name) && name.find('/') == std::string::npos) {
    return {};
  }
  return fail(Kind::Io, fmt::format("invalid input: {} {} is not a single folder name", what,
                                    shown_name(name)));
}

std::expected<void, InstallError> check_relative(std::string_view what, std::string_view name) {
  if (zvsdk_package::archive::is_safe_relative_key(name)) return {};
  return fail(Kind::Io, fmt::format("invalid input: {} {} is not a relative path inside its folder",
                                    what, shown_name(name)));
}

// The folder `name` in `parent`, created (mode 0777 before the umask) unless it is there, and
// opened; a symbolic link in its place is refused.
std::expected<Fd, InstallError> make_dir(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return io_failure(errno);
  Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return io_failure(errno);
  return dir;
}

// make_dir for every component of a relative path.
std::expected<Fd, InstallError> make_dirs(int parent, std::string_view path) {
  Fd dir(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (!dir) return io_failure(errno);
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    auto next = make_dir(dir.get(), std::string(path.substr(at, end - at)));
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
    at = end + 1;
  }
  return dir;
}

std::expected<Fd, InstallError> open_dir(const fs::path& path) {
  Fd dir(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return io_failure(errno);
  return dir;
}

// Every file of a package folder is written here: created or truncated (mode 0666 before the
// umask, or exactly `exact_mode`), never through a symbolic link, and closed with its error
// checked.
std::expected<void, InstallError> write_file(int dir, const std::string& name,
                                             std::string_view bytes,
                                             std::optional<mode_t> exact_mode = std::nullopt) {
  Fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return io_failure(errno);
  if (auto written = support::files::write_all(file.get(), bytes); !written) {
    return fail(Kind::Io, written.error().text);
  }
  if (exact_mode && ::fchmod(file.get(), *exact_mode) != 0) return io_failure(errno);
  if (::close(file.release()) != 0) return io_failure(errno);
  return {};
}

// The blob that an index entry names by its digest, checked against that digest (taken from
// `computed` when it holds the blob's).
std::expected<const std::string*, InstallError> checked_blob(
    const archive::Blobs& blobs, const std::string& digest, const std::string& label,
    const std::map<const std::string*, std::string>& computed = {}) {
  if (!digest.starts_with(support::digest::kPrefix)) {
    return fail(Kind::InvalidBlobIndex, "invalid digest format");
  }
  auto found = blobs.find(digest.substr(support::digest::kPrefix.size()));
  if (found == blobs.end()) return fail(Kind::MissingBlob, digest);
  auto known = computed.find(&found->second);
  std::string actual =
      known != computed.end() ? known->second : support::digest::sha256_digest(found->second);
  if (actual != digest) {
    return std::unexpected(InstallError{.kind = Kind::BlobDigestMismatch,
                                        .text = label,
                                        .expected = digest,
                                        .actual = std::move(actual)});
  }
  return &found->second;
}

// The digests of every blob the skill entries name, each blob hashed once and the large ones
// side by side, ahead of the checks that then walk the entries in order.
std::map<const std::string*, std::string> skill_blob_digests(
    const std::vector<model::SkillAssetRef>& skills, const archive::Blobs& blobs) {
  std::vector<const std::string*> named;
  for (const model::SkillAssetRef& skill : skills) {
    for (const model::SkillAssetEntry& entry : skill.entries) {
      if (!entry.digest.starts_with(support::digest::kPrefix)) continue;
      auto found = blobs.find(entry.digest.substr(support::digest::kPrefix.size()));
      if (found != blobs.end()) named.push_back(&found->second);
    }
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::vector<std::string_view> inputs;
  inputs.reserve(named.size());
  for (const std::string* blob : named) inputs.emplace_back(*blob);
  std::vector<std::string> digests = support::digest::sha256_digests(inputs);
  std::map<const std::string*, std::string> computed;
  for (std::size_t i = 0; i < named.size(); ++i) computed.emplace(named[i], std::move(digests[i]));
  return computed;
}

// 16 hexadecimal digits, from the kernel's generator when it answers at once, else from the
// clock; names made from them are created exclusively all the same.
std::string random_hex() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<std::uint64_t>(support::time::unix_nanos(support::time::now())) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
  }
  return fmt::format("{:016x}", bits);
}

// Folders of the store root that are not package folders. Their names hold one dot, and a
// package id has at least three dot-separated segments, so no package can take them.
std::string staging_name() {
  return ".zv-staging-" + random_hex();
}

// Removes a folder with everything in it when an install ends before the folder is handed on.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path path) : path_(std::move(path)) {}
  ~FolderGuard() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// Renames the complete staging folder to the package folder. Whatever stands there already (the
// folder of an install whose inventory save failed, say) is moved aside first and removed after,
// so that no file of it survives among the new ones.
std::expected<void, InstallError> put_in_place(int store, const std::string& staging, int id_dir,
                                               const std::string& version,
                                               const fs::path& store_root) {
  if (::renameat(store, staging.c_str(), id_dir, version.c_str()) == 0) return {};
  if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR) {
    return io_failure(errno);
  }
  const std::string aside = staging_name();
  if (::renameat(id_dir, version.c_str(), store, aside.c_str()) != 0) return io_failure(errno);
  if (::renameat(store, staging.c_str(), id_dir, version.c_str()) != 0) {
    const int code = errno;
    ::renameat(store, aside.c_str(), id_dir, version.c_str());
    return io_failure(code);
  }
  std::error_code ignored;
  fs::remove_all(store_root / aside, ignored);
  return {};
}

// The package folder's content, written into the staging folder `dir` (open as `dir_fd`).
struct Extracted {
  std::optional<std::string> binary_path;
  std::optional<std::string> skills_dir;
};

std::expected<Extracted, InstallError> write_package_folder(const archive::FullPackage& package,
                                                            const fs::path& dir, int dir_fd) {
  std::string manifest;
  try {
    manifest = model::write_manifest(package.manifest);
  } catch (const std::exception& e) {
    return fail(Kind::ReadPackage, e.what());
  }
  if (auto written = write_file(dir_fd, "package.json", manifest); !written) {
    return std::unexpected(written.error());
  }
  auto refs = make_dir(dir_fd, "refs");
  if (!refs) return std::unexpected(refs.error());
  for (const auto& [name, bytes] : package.ref_files) {
    if (auto ok = check_relative("reference file name", name); !ok) {
      return std::unexpected(ok.error());
    }
    // Sub-folders of refs/ are not made: a name with "/" fails to write.
    if (auto written = write_file(refs->get(), name, bytes); !written) {
      return std::unexpected(written.error());
    }
  }
  Extracted extracted;
  auto binary = extract_native_binaries(package.ref_files, dir, package.blobs);
  if (!binary) return std::unexpected(binary.error());
  extracted.binary_path = std::move(*binary);
  auto skills = extract_skill_assets(package.ref_files, dir, package.blobs);
  if (!skills) return std::unexpected(skills.error());
  extracted.skills_dir = std::move(*skills);
  return extracted;
}

bool installed(const PackageInventory& inventory, std::string_view id, std::string_view version) {
  auto found = inventory.resolve_unique(id, version);
  return found || found.error().kind == InventoryError::Kind::MultipleVersions;
}

}  // namespace

std::expected<std::optional<std::string>, InstallError> extract_native_binaries(
    const archive::RefFiles& ref_files, const fs::path& package_dir, const archive::Blobs& blobs) {
  auto index = archive::ref_file(ref_files, kNativeIndex);
  if (!index) return std::nullopt;
  auto binaries = model::read_native_binaries(*index);
  if (!binaries) return fail(Kind::InvalidBlobIndex, binaries.error().message());
  if (binaries->empty()) return std::nullopt;
  if (binaries->size() > 1) {
    return fail(Kind::InvalidBlobIndex,
                "native_binaries.json contains multiple entries; exactly one binary is required");
  }
  const model::NativeBinaryRef& binary = binaries->front();
  auto blob = checked_blob(blobs, binary.digest, binary.name);
  if (!blob) return std::unexpected(blob.error());
  if (auto ok = check_relative("native binary name", binary.name); !ok) {
    return std::unexpected(ok.error());
  }
  auto dir = open_dir(package_dir);
  if (!dir) return std::unexpected(dir.error());
  auto bin = make_dir(dir->get(), "bin");
  if (!bin) return std::unexpected(bin.error());
  if (auto written = write_file(bin->get(), binary.name, **blob, 0755); !written) {
    return std::unexpected(written.error());
  }
  return "bin/" + binary.name;
}

std::expected<std::optional<std::string>, InstallError> extract_skill_assets(
    const archive::RefFiles& ref_files, const fs::path& package_dir, const archive::Blobs& blobs) {
  auto index = archive::ref_file(ref_files, kSkillIndex);
  if (!index) return std::nullopt;
  auto skills = model::read_skill_assets(*index);
  if (!skills) return fail(Kind::InvalidBlobIndex, skills.error().message());
  if (skills->empty()) return std::nullopt;
  const auto computed = skill_blob_digests(*skills, blobs);
  std::optional<Fd> dir;
  for (const model::SkillAssetRef& skill : *skills) {
    for (const model::SkillAssetEntry& entry : skill.entries) {
      auto blob = checked_blob(blobs, entry.digest,
                               fmt::format("{}/{}", skill.skill_id, entry.path), computed);
      if (!blob) return std::unexpected(blob.error());
      if (auto ok = check_relative("skill id", skill.skill_id); !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok = check_relative("skill file path", entry.path); !ok) {
        return std::unexpected(ok.error());
      }
      if (!dir) {
        auto opened = open_dir(package_dir);
        if (!opened) return std::unexpected(opened.error());
        dir = std::move(*opened);
      }
      const std::size_t slash = entry.path.rfind('/');
      const std::string parent =
          slash == std::string::npos
              ? skill.skill_id
              : fmt::format("{}/{}", skill.skill_id, entry.path.substr(0, slash));
      auto folder = make_dirs(dir->get(), "skills/" + parent);
      if (!folder) return std::unexpected(folder.error());
      const std::string name =
          slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
      if (auto written = write_file(folder->get(), name, **blob); !written) {
        return std::unexpected(written.error());
      }
    }
  }
  return "skills/";
}

std::expected<InstalledPackageRecord, InstallError> install_package(
    const fs::path& archive_path, const fs::path& inventory_path, const fs::path& store_root,
    std::optional<std::string_view> expected_digest) {
  if (auto file = support::files::open_regular(archive_path); !file) {
    return fail(Kind::Io, file.error().text);
  }
  // One read gives the contents and the digest of the bytes they came from.
  auto package = archive::read_package_full(archive_path, archive::FileDigest::Compute);
  if (!package) return fail(Kind::ReadPackage, package.error().message());
  if (expected_digest && package->file_digest != *expected_digest) {
    return std::unexpected(InstallError{.kind = Kind::DigestMismatch,
                                        .text = shown(archive_path),
                                        .expected = std::string(*expected_digest),
                                        .actual = package->file_digest});
  }
  const model::ZvPackageManifest& manifest = package->manifest;
  if (auto valid = validation::validate_contents(*package); !valid) {
    using Failed = validation::PackageValidationError::Kind;
    return fail(valid.error().kind == Failed::Validation ? Kind::Validation : Kind::Metadata,
                std::move(valid.error().text));
  }

  auto inventory = PackageInventory::load(inventory_path);
  if (!inventory) return inventory_failure(std::move(inventory.error()));
  const std::string& id = manifest.package.id;
  const std::string& version = manifest.package.version;
  if (installed(*inventory, id, version)) {
    return inventory_failure(
        {.kind = InventoryError::Kind::AlreadyInstalled, .package_id = id, .version = version});
  }

  if (auto ok = check_folder_name("package id", id); !ok) return std::unexpected(ok.error());
  if (auto ok = check_folder_name("package version", version); !ok) {
    return std::unexpected(ok.error());
  }
  if (!store_root.empty()) {
    std::error_code error;
    fs::create_directories(store_root, error);
    if (error) return io_failure(error.value());
  }
  auto store = open_dir(store_root);
  if (!store) return std::unexpected(store.error());
  auto id_dir = make_dir(store->get(), id);
  if (!id_dir) return std::unexpected(id_dir.error());

  // The folder is built under a name of its own and handed on whole.
  std::string staging;
  for (int attempt = 0;; ++attempt) {
    staging = staging_name();
    if (::mkdirat(store->get(), staging.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt == 100) return io_failure(errno);
  }
  const fs::path staging_path = store_root / staging;
  FolderGuard guard(staging_path);
  Fd staging_fd(
      ::openat(store->get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging_fd) return io_failure(errno);
  auto extracted = write_package_folder(*package, staging_path, staging_fd.get());
  if (!extracted) return std::unexpected(extracted.error());
  if (auto placed = put_in_place(store->get(), staging, id_dir->get(), version, store_root);
      !placed) {
    return std::unexpected(placed.error());
  }
  guard.release();

  InstalledPackageRecord record{
      .package_id = id,
      .version = version,
      .kind = std::string(model::to_string(manifest.package.kind)),
      .package_digest = package->file_digest,
      .installed_at = support::time::now(),
      .source_path = shown(archive_path),
      .store_path = shown(store_root / id / version),
      .signature_count = static_cast<std::uint32_t>(manifest.signatures.size()),
      .attestation_count = static_cast<std::uint32_t>(manifest.attestations.size()),
      .capabilities = manifest.capability_scope.capabilities,
      .manifest_summary = inventory::ManifestSummary::from_manifest(manifest),
      .binary_path = std::move(extracted->binary_path),
      .skills_dir = std::move(extracted->skills_dir),
  };
  if (auto added = inventory->add(record); !added) return inventory_failure(added.error());
  if (auto saved = inventory->save(inventory_path); !saved) return inventory_failure(saved.error());
  return record;
}

std::expected<InstalledPackageRecord, InstallError> remove_package(
    std::string_view package_id, std::optional<std::string_view> version,
    const fs::path& inventory_path) {
  auto inventory = PackageInventory::load(inventory_path);
  if (!inventory) return inventory_failure(std::move(inventory.error()));
  auto position = inventory->resolve_unique(package_id, version);
  if (!position) return inventory_failure(std::move(position.error()));
  InstalledPackageRecord record = inventory->take(*position);

  // Only the package's own folder is ever deleted: a record whose path names anything else
  // (edited by hand, or written by something else) is refused and kept.
  const fs::path folder(record.store_path);
  const bool own_folder = check_folder_name("package id", record.package_id).has_value() &&
                          check_folder_name("package version", record.version).has_value() &&
                          folder.filename() == record.version &&
                          folder.parent_path().filename() == record.package_id;
  if (!own_folder) {
    return fail(Kind::Io,
                fmt::format("invalid input: store path {} of {}@{} is not the folder {}/{} of the "
                            "package",
                            shown_name(record.store_path), record.package_id, record.version,
                            record.package_id, record.version));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    // A symbolic link is removed as a link: remove_all does not follow one.
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) return io_failure(error.value());
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return io_failure(errno);
  }
  if (auto saved = inventory->save(inventory_path); !saved) return inventory_failure(saved.error());
  return record;
}

}  // namespace zorvane_core::package::install
