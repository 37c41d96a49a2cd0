#include "zorvane-core/package/install.hpp"

#include <dirent.h>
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
#include "support/walk.hpp"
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
  // The checks that offline validation runs too fail in its words.
  using Checked = validation::PackageValidationError;
  switch (kind) {
    case Kind::ReadPackage:
      return Checked{.kind = Checked::Kind::ReadPackage, .text = text}.message();
    case Kind::Validation:
      return Checked{.kind = Checked::Kind::Validation, .text = text}.message();
    case Kind::Metadata:
      return Checked{.kind = Checked::Kind::Metadata, .text = text}.message();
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

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// A name from the archive or the inventory as a message shows it: as text, with its control
// characters written out, so that it cannot start a line of its own or move the cursor.
std::string escaped(std::string_view name) {
  const std::string text = support::utf8::decode_lossy(name);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (!is_control(c)) {
      out += c;
    } else if (c == '\0') {
      out += "\\0";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string shown_name(std::string_view name) {
  return fmt::format("`{}`", escaped(name));
}

// The path rule: names from the archive never lead out of the folder they are joined to. A
// package id or version names one folder; the other names are relative paths below one.
// A package id or version is also a line of output, so it holds no control character either.
std::expected<void, InstallError> check_folder_name(std::string_view what, std::string_view name) {
  if (zvsdk_package::archive::is_safe_relative_key(name) && name.find('/') == std::string::npos &&
      std::none_of(name.begin(), name.end(), is_control)) {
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

std::expected<void, InstallError> remove_at(int parent, const std::string& name);

// Removes everything in the folder open as `dir`, never following a link.
std::expected<void, InstallError> empty_folder(int dir) {
  Fd listing(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!listing) return io_failure(errno);
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return io_failure(errno);
  listing.release();
  // The copy shares the position of `dir`, which may have been read before.
  ::rewinddir(stream);
  // Files go as they are listed; folders after the listing, each emptied in turn.
  std::vector<std::string> folders;
  int code = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      code = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      folders.emplace_back(name);
    } else if (::unlinkat(dir, entry->d_name, 0) != 0 && errno != ENOENT) {
      code = errno;
      break;
    }
  }
  ::closedir(stream);
  if (code != 0) return io_failure(code);
  for (const std::string& folder : folders) {
    if (auto removed = remove_at(dir, folder); !removed) return removed;
  }
  return {};
}

// Removes `name` in the folder open as `parent` with everything below it. No link is followed:
// a link, like any other file that is not a folder, is unlinked itself. Nothing there is no
// error.
std::expected<void, InstallError> remove_at(int parent, const std::string& name) {
  Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) return io_failure(errno);
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return io_failure(errno);
    return {};
  }
  if (auto emptied = empty_folder(dir.get()); !emptied) return emptied;
  dir.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return io_failure(errno);
  }
  return {};
}

std::expected<void, InstallError> flush(int fd) {
  if (::fsync(fd) != 0) return io_failure(errno);
  return {};
}

std::expected<void, InstallError> flush_dir(const fs::path& path) {
  auto dir = open_dir(path);
  if (!dir) return std::unexpected(dir.error());
  return flush(dir->get());
}

// Every file and folder below the folder at `path` (open as `dir`), and that folder, flushed to
// disk: after a power loss the folder is there whole once the rename that follows is.
std::expected<void, InstallError> flush_tree(const fs::path& path, int dir) {
  auto walk = support::walk::Walk::open(path);
  if (!walk) return fail(Kind::Io, walk.error().io.text);
  for (;;) {
    auto entry = walk->next();
    if (!entry) return fail(Kind::Io, entry.error().io.text);
    if (!*entry) break;
    if ((*entry)->fd >= 0) {
      if (auto flushed = flush((*entry)->fd); !flushed) return flushed;
    }
  }
  return flush(dir);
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

// The blob that an index entry names by its digest, checked against that digest (the one the
// read of the archive computed, or else its content's).
std::expected<Blob*, InstallError> checked_blob(Blobs& blobs, const std::string& digest,
                                                const std::string& label) {
  if (!digest.starts_with(support::digest::kPrefix)) {
    return fail(Kind::InvalidBlobIndex, "invalid digest format");
  }
  auto found = blobs.find(digest.substr(support::digest::kPrefix.size()));
  if (found == blobs.end()) return fail(Kind::MissingBlob, digest);
  Blob& blob = found->second;
  if (blob.digest.empty()) {
    if (const std::string* bytes = blob.content.bytes()) {
      blob.digest = support::digest::sha256_digest(*bytes);
    } else {
      auto hashed = support::digest::file_sha256_digest(blob.content.file()->path);
      if (!hashed) return fail(Kind::Io, hashed.error().text);
      blob.digest = std::move(*hashed);
    }
  }
  if (blob.digest != digest) {
    return std::unexpected(InstallError{.kind = Kind::BlobDigestMismatch,
                                        .text = label,
                                        .expected = digest,
                                        .actual = blob.digest});
  }
  return &blob;
}

// A blob at `name` in `dir`, replacing what stands there as write_file would. It is made under
// a name of its own beside and renamed over `name`, so that no file of the package is ever
// written into where it stands: a blob in a file is linked there the first time, and that file
// is the package's from then on; after that it is copied, and so are bytes held in memory.
std::expected<void, InstallError> place_blob(int dir, const std::string& name, Blob& blob,
                                             std::optional<mode_t> exact_mode = std::nullopt) {
  const std::string beside = ".zv-part-" + random_hex();
  auto put = [&]() -> std::expected<void, InstallError> {
    const zvsdk_package::content::FileSource* source = blob.content.file();
    if (source && !blob.given) {
      if (::linkat(AT_FDCWD, source->path.c_str(), dir, beside.c_str(), 0) == 0) {
        blob.given = true;
        if (exact_mode && ::fchmodat(dir, beside.c_str(), *exact_mode, 0) != 0) {
          return io_failure(errno);
        }
        return {};
      }
      // A file system without links copies the blob every time.
      if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV && errno != EMLINK) {
        return io_failure(errno);
      }
    }
    Fd file(
        ::openat(dir, beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return io_failure(errno);
    if (source) {
      Fd in(::open(source->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) return io_failure(errno);
      support::files::FileCopier copier;
      if (auto copied = copier.copy(in.get(), file.get(), UINT64_MAX); !copied) {
        return fail(Kind::Io, copied.error().text);
      }
    } else if (auto written = support::files::write_all(file.get(), *blob.content.bytes());
               !written) {
      return fail(Kind::Io, written.error().text);
    }
    if (exact_mode && ::fchmod(file.get(), *exact_mode) != 0) return io_failure(errno);
    if (::close(file.release()) != 0) return io_failure(errno);
    return {};
  };
  auto ok = put();
  if (ok && ::renameat(dir, beside.c_str(), dir, name.c_str()) != 0) ok = io_failure(errno);
  if (!ok) ::unlinkat(dir, beside.c_str(), 0);
  return ok;
}

// Renames the complete staging folder to the package folder. A folder that stands there already
// (that of an install whose inventory save failed, say) is moved aside first and removed after,
// so that no file of it survives among the new ones, and so is a link, which goes as a link.
// Anything else there is not the store's to replace, and stays.
std::expected<void, InstallError> put_in_place(int store, const std::string& staging, int id_dir,
                                               const std::string& version, const fs::path& folder) {
  if (::renameat(store, staging.c_str(), id_dir, version.c_str()) == 0) return {};
  if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR) {
    return io_failure(errno);
  }
  struct stat st {};
  if (::fstatat(id_dir, version.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io_failure(errno);
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return fail(Kind::Io, fmt::format("{} exists and is not a folder", shown(folder)));
  }
  const std::string aside = staging_name();
  if (::renameat(id_dir, version.c_str(), store, aside.c_str()) != 0) return io_failure(errno);
  if (::renameat(store, staging.c_str(), id_dir, version.c_str()) != 0) {
    const int code = errno;
    ::renameat(store, aside.c_str(), id_dir, version.c_str());
    return io_failure(code);
  }
  // The package is in place: a failure to remove what it replaced leaves only a stray folder.
  (void)remove_at(store, aside);
  return {};
}

// The package folder's content, written into the staging folder `dir` (open as `dir_fd`).
struct Extracted {
  std::optional<std::string> binary_path;
  std::optional<std::string> skills_dir;
};

std::expected<Extracted, InstallError> write_package_folder(
    const model::ZvPackageManifest& manifest, const archive::RefFiles& ref_files, Blobs& blobs,
    const fs::path& dir, int dir_fd) {
  std::string manifest_text;
  try {
    manifest_text = model::write_manifest(manifest);
  } catch (const std::exception& e) {
    return fail(Kind::ReadPackage, e.what());
  }
  if (auto written = write_file(dir_fd, "package.json", manifest_text); !written) {
    return std::unexpected(written.error());
  }
  auto refs = make_dir(dir_fd, "refs");
  if (!refs) return std::unexpected(refs.error());
  for (const auto& [name, bytes] : ref_files) {
    if (auto ok = check_relative("reference file name", name); !ok) {
      return std::unexpected(ok.error());
    }
    // Sub-folders of refs/ are not made: a name with "/" fails to write.
    if (auto written = write_file(refs->get(), name, bytes); !written) {
      return std::unexpected(written.error());
    }
  }
  Extracted extracted;
  auto binary = extract_native_binaries(ref_files, dir, blobs);
  if (!binary) return std::unexpected(binary.error());
  extracted.binary_path = std::move(*binary);
  auto skills = extract_skill_assets(ref_files, dir, blobs);
  if (!skills) return std::unexpected(skills.error());
  extracted.skills_dir = std::move(*skills);
  return extracted;
}

// Takes the blobs of the streaming read into files of the folder open as `dir`, one per entry,
// each written with holes for its blocks of zeros. Without a folder the blobs are read past;
// the first failure is kept and the blobs after it are read past too.
class SpoolSink : public archive::BlobSink {
 public:
  explicit SpoolSink(int dir) : dir_(dir) {}

  void begin(std::string_view key, std::uint64_t) override {
    key_ = key;
    if (dir_ < 0 || error_) return;
    name_ = std::to_string(count_++);
    file_ = Fd(
        ::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file_) {
      error_ = support::files::IoError::from_errno(errno);
      return;
    }
    writer_.emplace(file_.get());
  }

  void write(std::string_view bytes) override {
    if (!writer_) return;
    if (auto ok = writer_->write(bytes); !ok) stop(ok.error());
  }

  void end() override {
    if (!writer_) return;
    if (auto ok = writer_->finish(); !ok) return stop(ok.error());
    writer_.reset();
    if (::close(file_.release()) != 0) return stop(support::files::IoError::from_errno(errno));
    // A later entry of a key replaces an earlier one.
    auto [at, fresh] = files_.try_emplace(key_, name_);
    if (!fresh) {
      ::unlinkat(dir_, at->second.c_str(), 0);
      at->second = name_;
    }
  }

  // The file name in the folder of each key's last entry.
  const std::map<std::string, std::string>& files() const { return files_; }
  const std::optional<support::files::IoError>& error() const { return error_; }

 private:
  void stop(const support::files::IoError& error) {
    error_ = error;
    writer_.reset();
    file_.reset();
  }

  int dir_;
  std::string key_, name_;
  std::uint64_t count_ = 0;
  Fd file_;
  std::optional<support::files::SparseWriter> writer_;
  std::map<std::string, std::string> files_;
  std::optional<support::files::IoError> error_;
};

// The folders an install creates in the store root before it reads the archive: the store root
// itself with its missing ancestors, and in it the staging folder with the folder of the blobs
// inside. Whatever was created is removed again unless the install hands the folder on; the
// staging folder with everything in it, the ancestors only while they are empty.
class Staging {
 public:
  explicit Staging(const fs::path& store_root) : store_root_(store_root) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (!name_.empty()) (void)remove_at(store_.get(), name_);
    for (const fs::path& made : made_) ::rmdir(made.c_str());  // only while empty
  }

  // Makes the folders; the failure is the install's, at the step that first needs them.
  std::expected<void, InstallError> make() {
    // The folders that are missing; a path that cannot be examined is left to the creation to
    // report.
    for (fs::path up = store_root_; !up.empty(); up = up.parent_path()) {
      struct stat st {};
      if (::lstat(up.c_str(), &st) == 0 || errno != ENOENT) break;
      made_.push_back(up);
      if (up == up.parent_path()) break;
    }
    if (!store_root_.empty()) {
      std::error_code error;
      fs::create_directories(store_root_, error);
      if (error) return io_failure(error.value());
    }
    auto store = open_dir(store_root_);
    if (!store) return std::unexpected(store.error());
    store_ = std::move(*store);
    for (int attempt = 0;; ++attempt) {
      std::string name = staging_name();
      if (::mkdirat(store_.get(), name.c_str(), 0777) == 0) {
        name_ = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt == 100) return io_failure(errno);
    }
    dir_ =
        Fd(::openat(store_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_) return io_failure(errno);
    if (::mkdirat(dir_.get(), kSpool, 0700) != 0) return io_failure(errno);
    spool_ = Fd(::openat(dir_.get(), kSpool, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!spool_) return io_failure(errno);
    return {};
  }

  // The blobs the read wrote, by key, with the digests the read computed.
  Blobs blobs(const SpoolSink& sink, const archive::StreamedPackage& package) const {
    Blobs blobs;
    const std::string folder = (path() / kSpool).string() + "/";
    for (const auto& [key, name] : sink.files()) {
      auto streamed = package.blobs.find(key);
      blobs.emplace_hint(blobs.end(), key,
                         Blob{zvsdk_package::content::FileSource{folder + name, {}},
                              streamed != package.blobs.end() ? streamed->second.digest : ""});
    }
    return blobs;
  }

  // The folder of the blobs goes before the staging folder is handed on; what no entry took
  // goes with it.
  std::expected<void, InstallError> drop_spool() {
    spool_.reset();
    return remove_at(dir_.get(), kSpool);
  }

  // The staging folder was renamed into place: nothing is removed any more.
  void handed_on() {
    name_.clear();
    made_.clear();
  }

  // The store root, once the package folder is in it, flushed; then the folders this install
  // created on the way to it, each by its parent, which holds its name.
  std::expected<void, InstallError> flush_store() const {
    if (auto flushed = flush(store_.get()); !flushed) return flushed;
    for (const fs::path& made : made_) {
      if (auto flushed = flush_dir(made.parent_path()); !flushed) return flushed;
    }
    return {};
  }

  int store() const { return store_.get(); }
  int dir() const { return dir_.get(); }
  int spool() const { return spool_.get(); }
  const std::string& name() const { return name_; }
  fs::path path() const { return store_root_ / name_; }

 private:
  static constexpr const char* kSpool = ".zv-blobs";

  fs::path store_root_;
  std::vector<fs::path> made_;  // deepest first
  Fd store_, dir_, spool_;
  std::string name_;
};

bool installed(const PackageInventory& inventory, std::string_view id, std::string_view version) {
  auto found = inventory.resolve_unique(id, version);
  return found || found.error().kind == InventoryError::Kind::MultipleVersions;
}

}  // namespace

std::expected<std::optional<std::string>, InstallError> extract_native_binaries(
    const archive::RefFiles& ref_files, const fs::path& package_dir, Blobs& blobs) {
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
  if (auto written = place_blob(bin->get(), binary.name, **blob, 0755); !written) {
    return std::unexpected(written.error());
  }
  return "bin/" + binary.name;
}

std::expected<std::optional<std::string>, InstallError> extract_skill_assets(
    const archive::RefFiles& ref_files, const fs::path& package_dir, Blobs& blobs) {
  auto index = archive::ref_file(ref_files, kSkillIndex);
  if (!index) return std::nullopt;
  auto skills = model::read_skill_assets(*index);
  if (!skills) return fail(Kind::InvalidBlobIndex, skills.error().message());
  if (skills->empty()) return std::nullopt;
  std::optional<Fd> dir;
  for (const model::SkillAssetRef& skill : *skills) {
    for (const model::SkillAssetEntry& entry : skill.entries) {
      auto blob =
          checked_blob(blobs, entry.digest, fmt::format("{}/{}", skill.skill_id, entry.path));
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
      if (auto written = place_blob(folder->get(), name, **blob); !written) {
        return std::unexpected(written.error());
      }
    }
  }
  return "skills/";
}

std::expected<InstalledPackageRecord, InstallError> install_package(
    const fs::path& archive_path, const fs::path& inventory_path, const fs::path& store_root,
    std::optional<std::string_view> expected_digest,
    std::optional<identity::IdentityView> expected_identity) {
  if (auto file = support::files::open_regular(archive_path); !file) {
    return fail(Kind::Io, file.error().text);
  }
  // The staging folder comes first: the blobs go into it as the archive is read. Should it not
  // be made, the archive is read and checked all the same, and the failure is the one of the
  // step that first needs the folder.
  Staging staging(store_root);
  const auto made = staging.make();
  SpoolSink sink(made ? staging.spool() : -1);
  // One read gives the contents and the digest of the bytes they came from.
  auto package = archive::read_package_streamed(archive_path, sink);
  if (!package) {
    const archive::StreamError& error = package.error();
    if (error.kind == archive::StreamError::Kind::Read) return fail(Kind::Io, error.io.text);
    return fail(Kind::ReadPackage, error.package.message());
  }
  if (expected_digest && package->file_digest != *expected_digest) {
    return std::unexpected(InstallError{.kind = Kind::DigestMismatch,
                                        .text = shown(archive_path),
                                        .expected = std::string(*expected_digest),
                                        .actual = package->file_digest});
  }
  const model::ZvPackageManifest& manifest = package->manifest;
  if (expected_identity && (manifest.package.id != expected_identity->package_id ||
                            manifest.package.version != expected_identity->version)) {
    return fail(
        Kind::Io,
        fmt::format("archive {} holds {}@{}, not {}@{}", shown(archive_path),
                    escaped(manifest.package.id), escaped(manifest.package.version),
                    escaped(expected_identity->package_id), escaped(expected_identity->version)));
  }
  if (auto valid = validation::validate_contents(manifest, package->ref_files); !valid) {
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
  if (!made) return std::unexpected(made.error());
  if (const auto& spooled = sink.error()) return fail(Kind::Io, spooled->text);
  auto id_dir = make_dir(staging.store(), id);
  if (!id_dir) return std::unexpected(id_dir.error());

  // The folder is built under a name of its own and handed on whole.
  Blobs blobs = staging.blobs(sink, *package);
  auto extracted =
      write_package_folder(manifest, package->ref_files, blobs, staging.path(), staging.dir());
  if (!extracted) return std::unexpected(extracted.error());
  if (auto dropped = staging.drop_spool(); !dropped) return std::unexpected(dropped.error());
  // The inventory names only a package whose files are on disk: the folder is flushed before it
  // is renamed into place, and the folders that hold its name after.
  if (auto flushed = flush_tree(staging.path(), staging.dir()); !flushed) {
    return std::unexpected(flushed.error());
  }
  if (auto placed = put_in_place(staging.store(), staging.name(), id_dir->get(), version,
                                 store_root / id / version);
      !placed) {
    return std::unexpected(placed.error());
  }
  auto flushed = flush(id_dir->get());
  if (flushed) flushed = staging.flush_store();
  staging.handed_on();
  if (!flushed) return std::unexpected(flushed.error());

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

namespace {

// A path made absolute against the working folder and normalised without resolving links, with
// no separator at its end.
std::expected<fs::path, InstallError> absolute_form(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, error);
  if (error) return io_failure(error.value());
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) {
    absolute = absolute.parent_path();
  }
  return absolute;
}

// The folder of the package's id in the store, opened from the store root (as install opens
// it) without following a link at the id's place; none when it is not there.
std::expected<std::optional<Fd>, InstallError> open_id_folder(const fs::path& store_root,
                                                              const std::string& id) {
  Fd store(
      ::open(store_root.empty() ? "." : store_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!store) {
    if (errno == ENOENT) return std::nullopt;
    return io_failure(errno);
  }
  Fd id_dir(::openat(store.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!id_dir) {
    if (errno == ENOENT) return std::nullopt;
    return io_failure(errno);
  }
  return id_dir;
}

}  // namespace

std::expected<bool, InstallError> check_removal(const InstalledPackageRecord& record,
                                                const fs::path& store_root) {
  const fs::path folder(record.store_path);
  bool own = check_folder_name("package id", record.package_id).has_value() &&
             check_folder_name("package version", record.version).has_value();
  if (own) {
    auto recorded = absolute_form(folder);
    if (!recorded) return std::unexpected(recorded.error());
    auto expected = absolute_form(store_root / record.package_id / record.version);
    if (!expected) return std::unexpected(expected.error());
    own = *recorded == *expected;
  }
  struct stat st {};
  if (own) {
    // The way down is tried as the removal takes it, so that a removal refused there is refused
    // before anything changes.
    auto id_dir = open_id_folder(store_root, record.package_id);
    if (!id_dir) return std::unexpected(id_dir.error());
    if (*id_dir &&
        ::fstatat((*id_dir)->get(), record.version.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != ENOENT) {
      return io_failure(errno);
    }
    return true;
  }
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return io_failure(errno);
  }
  return fail(Kind::Io,
              fmt::format("package folder {} of {}@{} is not in the store {} of this run; run with "
                          "the --store-dir it was installed into",
                          escaped(record.store_path), escaped(record.package_id),
                          escaped(record.version), escaped(store_root.native())));
}

std::expected<InstalledPackageRecord, InstallError> remove_package(
    std::string_view package_id, std::optional<std::string_view> version,
    const fs::path& inventory_path, const fs::path& store_root) {
  auto inventory = PackageInventory::load(inventory_path);
  if (!inventory) return inventory_failure(std::move(inventory.error()));
  auto position = inventory->resolve_unique(package_id, version);
  if (!position) return inventory_failure(std::move(position.error()));
  InstalledPackageRecord record = inventory->take(*position);

  auto own = check_removal(record, store_root);
  if (!own) return std::unexpected(own.error());
  if (*own) {
    // Down from the store root without following a link below it: a link at the version's place
    // or inside the folder goes as a link. A folder missing on the way is a package with nothing
    // left to remove.
    auto id_dir = open_id_folder(store_root, record.package_id);
    if (!id_dir) return std::unexpected(id_dir.error());
    if (*id_dir) {
      if (auto removed = remove_at((*id_dir)->get(), record.version); !removed) {
        return std::unexpected(removed.error());
      }
    }
  }
  if (auto saved = inventory->save(inventory_path); !saved) return inventory_failure(saved.error());
  return record;
}

}  // namespace zorvane_core::package::install
