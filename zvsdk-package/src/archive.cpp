#include "zvsdk-package/archive.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/in_order.hpp"
#include "support/utf8.hpp"
#include "zvsdk-package/tar.hpp"

namespace zvsdk_package::archive {

namespace {

// Entry names and keys: the layout of the archive, used by the writer and the reader alike.
constexpr std::string_view kManifestName = "package.json";
constexpr std::string_view kRefsPrefix = "refs/";
constexpr std::string_view kBlobsPrefix = "blobs/sha256/";
constexpr std::string_view kDirectories[] = {"signatures/", "attestations/", "blobs/sha256/"};

// How much of a blob a streaming read takes at a time.
constexpr std::size_t kStreamChunk = std::size_t{1} << 18;

// How many bytes the writer hands to the file between two starts of its write-back.
constexpr std::uint64_t kWritebackEvery = std::uint64_t{32} << 20;

enum class Slot { Manifest, Ref, Blob, Skip };

struct Placement {
  Slot slot = Slot::Skip;
  std::string_view key;  // Ref and Blob: the name after the prefix
};

// Where an entry of the archive goes, by its (decoded) name and whether it is a regular file.
Placement place_entry(std::string_view name, bool regular, const ReadRules& rules) {
  if (name == kManifestName) return {Slot::Manifest, {}};  // whatever its type
  if (name.starts_with(kRefsPrefix)) {
    std::string_view key = name.substr(kRefsPrefix.size());
    if (regular && (!key.empty() || rules.keep_empty_keys)) return {Slot::Ref, key};
    return {};
  }
  if (rules.keep_blobs && name.starts_with(kBlobsPrefix)) {
    std::string_view key = name.substr(kBlobsPrefix.size());
    if (regular && (!key.empty() || rules.keep_empty_keys)) return {Slot::Blob, key};
    return {};
  }
  return {};
}

std::unexpected<ArchiveError> io_error(std::string text) {
  return std::unexpected(ArchiveError{ArchiveError::Kind::Io, std::move(text)});
}

std::unexpected<ArchiveError> io_error(const tar::TarError& error) {
  return io_error(error.message());
}

// One regular-file entry to write: its checked name, and its bytes or the file that holds them.
struct FileEntry {
  std::string name;
  std::string_view data;
  const content::FileSource* file = nullptr;
};

FileEntry entry_of(std::string name, const std::string& data) {
  return {std::move(name), data};
}

FileEntry entry_of(std::string name, const content::Content& content) {
  if (const content::FileSource* file = content.file()) return {std::move(name), {}, file};
  return {std::move(name), *content.bytes()};
}

// The checked, normalised entry names of the reference files or blobs, in writing order. Every
// name is checked here, before anything is written: besides the tar path rules, each must still
// name a file under its prefix ("" or "." would not) and no two may become the same entry, since
// the reader would keep only one of them.
template <class Map>
std::expected<std::vector<FileEntry>, ArchiveError> file_entries(const Map& files,
                                                                 std::string_view prefix) {
  std::vector<FileEntry> entries;
  entries.reserve(files.size());
  bool renamed = false;
  std::string raw;
  for (const auto& [key, data] : files) {
    raw.assign(prefix);
    raw += key;
    auto name = tar::normalize_name(raw);
    if (!name) return io_error(name.error());
    if (!name->starts_with(prefix) || name->size() == prefix.size()) {
      return io_error(fmt::format("entry name {} names no file under {}",
                                  support::utf8::decode_lossy(raw), prefix));
    }
    renamed = renamed || *name != raw;
    entries.push_back(entry_of(std::move(*name), data));
  }
  // Keys are distinct, and so are names that normalising left as they were.
  if (renamed) {
    std::set<std::string_view> seen;
    for (const FileEntry& entry : entries) {
      if (!seen.insert(entry.name).second) {
        return io_error(
            fmt::format("two entries would be named {}", support::utf8::decode_lossy(entry.name)));
      }
    }
  }
  return entries;
}

// Appends a blob held in a file: the file must still be the one that was scanned when it is
// opened, and again once its bytes are copied.
std::expected<void, std::string> append_from_file(tar::Writer& writer, content::Opener& opener,
                                                  const FileEntry& entry) {
  const content::FileSource& file = *entry.file;
  auto fd = opener.open_unchanged(file);
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = writer.append_file_from(entry.name, file.identity.size, fd->get()); !ok) {
    // A file that ended early has changed; say so rather than how the copy noticed.
    if (ok.error().kind == tar::TarError::Kind::ShortSource) {
      if (auto same = content::check_unchanged(fd->get(), file); !same) {
        return std::unexpected(same.error());
      }
    }
    return std::unexpected(ok.error().message());
  }
  return content::check_unchanged(fd->get(), file);
}

// Small blobs held in files are read ahead on a few helper threads, a run of consecutive ones
// at a time, while the writer appends the runs before. A run stops at the first file that
// cannot be read ahead as it should (not the scanned file, an error, a short read): the writer
// then appends that file and the rest of the run itself, and so reports what it always would.
class ReadAhead {
 public:
  struct Run {
    std::size_t first = 0;  // index of the run's first entry
    std::size_t end = 0;    // one past its last
    std::size_t ready = 0;  // entries read ahead, from the first on
    std::string bytes;      // their data, one after the other
  };

  explicit ReadAhead(const std::vector<FileEntry>& entries)
      : entries_(entries),
        openers_([] {
          std::vector<content::Opener> openers;
          for (unsigned i = 0; i <= kHelpers; ++i) openers.emplace_back(kHelperDirs);
          return openers;
        }()),
        runs_(support::in_order::helper_count(kHelpers), kRuns,
              [this](Run& run, unsigned worker) { read(run, openers_[worker]); }) {}

  support::in_order::Pipeline<Run>& runs() { return runs_; }

  // One past the last entry of the run that starts at `first`: small files up to a total size,
  // or `first` alone when it is not a small file.
  std::size_t run_end(std::size_t first) const {
    std::size_t end = first;
    std::uint64_t bytes = 0;
    while (end < entries_.size() && end - first < kRunFiles && small(entries_[end])) {
      bytes += entries_[end].file->identity.size;
      if (bytes > kRunBytes && end > first) break;
      ++end;
    }
    return end == first ? first + 1 : end;
  }

 private:
  static constexpr unsigned kHelpers = 4;
  static constexpr std::size_t kRuns = 4 * kHelpers;
  static constexpr std::size_t kRunFiles = 128;
  static constexpr std::uint64_t kRunBytes = std::uint64_t{1} << 20;
  static constexpr std::uint64_t kLargest = std::uint64_t{64} << 10;
  // Directories each helper keeps open: the helpers' and the writer's stay well below the
  // usual limit of 1024 descriptors.
  static constexpr std::size_t kHelperDirs = 96;

  static bool small(const FileEntry& entry) {
    return entry.file != nullptr && entry.file->identity.size <= kLargest;
  }

  void read(Run& run, content::Opener& opener) const {
    run.ready = 0;
    run.bytes.clear();
    try {
      for (std::size_t i = run.first; i < run.end && small(entries_[i]); ++i) {
        if (!read_one(*entries_[i].file, opener, run.bytes)) return;
        ++run.ready;
      }
    } catch (const std::bad_alloc&) {
      // The writer appends the rest itself.
    }
  }

  static bool read_one(const content::FileSource& file, content::Opener& opener,
                       std::string& bytes) {
    auto fd = opener.open_unchanged(file);
    if (!fd) return false;
    const std::size_t at = bytes.size();
    const auto size = static_cast<std::size_t>(file.identity.size);
    bytes.resize(at + size);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd->get(), bytes.data() + at + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == size && content::check_unchanged(fd->get(), file)) return true;
    bytes.resize(at);
    return false;
  }

  const std::vector<FileEntry>& entries_;
  std::vector<content::Opener> openers_;  // one per worker, the writer's own first
  support::in_order::Pipeline<Run> runs_;
};

template <class BlobMap>
std::expected<void, ArchiveError> write_archive(const model::ZvPackageManifest& manifest,
                                                const RefFiles& ref_files, const BlobMap* blobs,
                                                const std::filesystem::path& output) {
  // The archive goes to a temporary file beside the output, renamed over it once complete: a
  // failure, a refused name included, leaves any earlier file at the output path as it was.
  auto file = support::files::AtomicFile::create(output, 0666);
  if (!file) return io_error(file.error().text);

  std::string manifest_bytes;
  try {
    manifest_bytes = model::write_manifest(manifest);
  } catch (const std::exception& e) {
    return std::unexpected(ArchiveError{ArchiveError::Kind::Json, e.what()});
  }

  // Every name is checked before the first entry is written.
  auto refs = file_entries(ref_files, kRefsPrefix);
  if (!refs) return std::unexpected(refs.error());
  std::vector<FileEntry> blob_entries;
  if (blobs) {
    auto checked = file_entries(*blobs, kBlobsPrefix);
    if (!checked) return std::unexpected(checked.error());
    blob_entries = std::move(*checked);
  }

  // A large archive is sent on to the disk while it is being written, so that the flush
  // before the rename does not start from nothing.
  std::uint64_t unsent = 0;
  auto sent = [&](std::uint64_t bytes) {
    unsent += bytes;
    if (unsent >= kWritebackEvery) {
      file->start_writeback();
      unsent = 0;
    }
  };
  auto tar_io = [](const support::files::IoError& e) {
    return std::unexpected(tar::TarError{tar::TarError::Kind::Io, e.text, {}});
  };
  tar::Writer writer(
      [&](std::string_view bytes) -> std::expected<void, tar::TarError> {
        if (auto ok = file->write(bytes); !ok) return tar_io(ok.error());
        sent(bytes.size());
        return {};
      },
      [&](int fd, std::uint64_t count) -> std::expected<std::uint64_t, tar::TarError> {
        auto copied = file->copy_from(fd, count);
        if (!copied) return tar_io(copied.error());
        sent(*copied);
        return *copied;
      });

  auto written = [&]() -> std::expected<void, std::string> {
    auto tar_text = [](const tar::TarError& e) { return std::unexpected(e.message()); };
    if (auto ok = writer.append_file(kManifestName, manifest_bytes); !ok) {
      return tar_text(ok.error());
    }
    for (const FileEntry& entry : *refs) {
      if (auto ok = writer.append_file(entry.name, entry.data); !ok) return tar_text(ok.error());
    }
    for (std::string_view dir : kDirectories) {
      if (auto ok = writer.append_dir(dir); !ok) return tar_text(ok.error());
    }
    content::Opener opener;
    auto append = [&](const FileEntry& entry) -> std::expected<void, std::string> {
      if (entry.file) return append_from_file(writer, opener, entry);
      if (auto ok = writer.append_file(entry.name, entry.data); !ok) return tar_text(ok.error());
      return {};
    };
    ReadAhead read_ahead(blob_entries);
    auto& runs = read_ahead.runs();
    auto append_oldest = [&]() -> std::expected<void, std::string> {
      ReadAhead::Run& run = runs.oldest();
      std::string_view bytes = run.bytes;
      std::size_t i = run.first;
      for (; i < run.first + run.ready; ++i) {
        const auto size = static_cast<std::size_t>(blob_entries[i].file->identity.size);
        if (auto ok = writer.append_file(blob_entries[i].name, bytes.substr(0, size)); !ok) {
          return tar_text(ok.error());
        }
        bytes.remove_prefix(size);
      }
      for (; i < run.end; ++i) {
        if (auto ok = append(blob_entries[i]); !ok) return ok;
      }
      runs.take();
      return {};
    };
    for (std::size_t first = 0; first < blob_entries.size();) {
      if (runs.full()) {
        if (auto ok = append_oldest(); !ok) return ok;
      }
      ReadAhead::Run& run = runs.next();
      run.first = first;
      run.end = first = read_ahead.run_end(first);
      runs.give();
    }
    while (!runs.empty()) {
      if (auto ok = append_oldest(); !ok) return ok;
    }
    if (auto ok = writer.finish(); !ok) return tar_text(ok.error());
    return {};
  }();
  if (!written) return io_error(std::move(written.error()));
  if (auto ok = file->commit(); !ok) return io_error(ok.error().text);
  return {};
}

// What every read keeps besides the blobs.
struct Walked {
  std::optional<model::ZvPackageManifest> manifest;
  RefFiles ref_files;
};

// A walk that failed: the package error, and the tar layer's error when that caused it, with
// whether that was the system's failure to read the file.
struct WalkFailure {
  ArchiveError error;
  tar::TarError tar{};
  bool system = false;
};

std::unexpected<WalkFailure> failure(const tar::TarError& e) {
  return std::unexpected(WalkFailure{ArchiveError{ArchiveError::Kind::Io, e.message()}, e,
                                     e.kind == tar::TarError::Kind::Io});
}

support::files::IoError system_error_of(const tar::TarError& e) {
  return support::files::IoError{0, e.message()};
}

// The one walk over an archive behind every read: entries in archive order, the last
// package.json decoded (and each one before it: a bad one ends the walk), the reference files
// read whole, and each kept blob entry handed to `on_blob` with its key, to read its data from
// the reader as it likes. Everything else is skipped.
template <class OnBlob>
std::expected<Walked, WalkFailure> walk_archive(tar::Reader& reader, const ReadRules& rules,
                                                bool keep_blobs, OnBlob&& on_blob) {
  ReadRules placing = rules;
  placing.keep_blobs = keep_blobs;
  Walked walked;
  for (;;) {
    auto entry = reader.next();
    if (!entry) return failure(entry.error());
    if (!*entry) return walked;
    const std::string name = support::utf8::decode_lossy((*entry)->path);
    const Placement placement = place_entry(name, (*entry)->is_regular(), placing);
    switch (placement.slot) {
      case Slot::Skip:
        break;
      case Slot::Blob:
        if (auto ok = on_blob(placement.key); !ok) return std::unexpected(std::move(ok.error()));
        break;
      case Slot::Manifest:
      case Slot::Ref: {
        auto data = reader.read_data();
        if (!data) return failure(data.error());
        if (placement.slot == Slot::Ref) {
          walked.ref_files.insert_or_assign(std::string(placement.key), std::move(*data));
          break;
        }
        auto read = model::read_manifest(*data);
        if (!read) {
          return std::unexpected(
              WalkFailure{ArchiveError{ArchiveError::Kind::Json, read.error().message()}});
        }
        walked.manifest = std::move(*read);
        break;
      }
    }
  }
}

}  // namespace

std::string ArchiveError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("io error: {}", detail);
    case Kind::Json:
      return fmt::format("json error: {}", detail);
    case Kind::MissingManifest:
      return "missing package.json in archive";
  }
  return detail;
}

std::string ArchiveError::debug() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("Io({})", detail);
    case Kind::Json:
      return fmt::format("Json({})", detail);
    case Kind::MissingManifest:
      return "MissingManifest";
  }
  return detail;
}

std::expected<void, ArchiveError> write_package(const model::ZvPackageManifest& manifest,
                                                const RefFiles& ref_files,
                                                const std::filesystem::path& output) {
  return write_archive<Blobs>(manifest, ref_files, nullptr, output);
}

std::expected<void, ArchiveError> write_package_with_blobs(const model::ZvPackageManifest& manifest,
                                                           const RefFiles& ref_files,
                                                           const BlobSources& blobs,
                                                           const std::filesystem::path& output) {
  return write_archive(manifest, ref_files, &blobs, output);
}

std::expected<void, ArchiveError> write_package_with_blobs(const model::ZvPackageManifest& manifest,
                                                           const RefFiles& ref_files,
                                                           const Blobs& blobs,
                                                           const std::filesystem::path& output) {
  return write_archive(manifest, ref_files, &blobs, output);
}

std::expected<PackageContents, ArchiveError> read_package_contents(
    const std::filesystem::path& path, const ReadRules& rules) {
  auto reader = tar::Reader::open(
      path, rules.regular_file_only ? tar::Reader::Source::RegularFile : tar::Reader::Source::Any);
  if (!reader) return io_error(reader.error());
  if (rules.file_digest) reader->hash_whole_file();
  PackageContents contents;
  auto walked = walk_archive(*reader, rules, rules.keep_blobs,
                             [&](std::string_view key) -> std::expected<void, WalkFailure> {
                               auto data = reader->read_data();
                               if (!data) return failure(data.error());
                               contents.blobs.insert_or_assign(std::string(key), std::move(*data));
                               return {};
                             });
  if (!walked) return std::unexpected(std::move(walked.error().error));
  if (!walked->manifest) {
    return std::unexpected(ArchiveError{ArchiveError::Kind::MissingManifest, {}});
  }
  contents.manifest = std::move(*walked->manifest);
  contents.ref_files = std::move(walked->ref_files);
  if (rules.file_digest) {
    auto digest = reader->finish_file_digest();
    if (!digest) return io_error(digest.error());
    contents.file_digest = std::move(*digest);
  }
  return contents;
}

std::expected<StreamedPackage, StreamError> read_package_stream(const std::filesystem::path& path,
                                                                const ReadRules& rules,
                                                                BlobSink& sink) {
  auto read_failed = [](const tar::TarError& e) {
    return std::unexpected(StreamError{StreamError::Kind::Read, system_error_of(e), {}});
  };
  auto reader = tar::Reader::open(
      path, rules.regular_file_only ? tar::Reader::Source::RegularFile : tar::Reader::Source::Any);
  if (!reader) return read_failed(reader.error());
  reader->hash_whole_file();
  StreamedPackage out;
  std::vector<char> buffer(kStreamChunk);
  support::digest::Sha256 hash;
  auto walked = walk_archive(
      *reader, rules, true, [&](std::string_view key) -> std::expected<void, WalkFailure> {
        sink.begin(key, reader->data_left());
        hash.reset();
        std::uint64_t size = 0;
        for (;;) {
          auto got = reader->read_chunk(buffer);
          if (!got) {
            sink.end();
            return failure(got.error());
          }
          if (*got == 0) break;
          const std::string_view piece(buffer.data(), *got);
          hash.update(piece);
          sink.write(piece);
          size += *got;
        }
        sink.end();
        out.blobs.insert_or_assign(
            std::string(key),
            StreamedBlob{size, std::string(support::digest::kPrefix) + hash.finish_hex()});
        return {};
      });
  // The rest of the file is read whatever the walk found: the digest needs it, and a system
  // error in it comes before anything the walk could find wrong.
  auto digest = reader->finish_file_digest();
  if (!digest) return read_failed(digest.error());
  if (!walked) {
    WalkFailure& failed = walked.error();
    if (failed.system) return read_failed(failed.tar);
    return std::unexpected(StreamError{StreamError::Kind::Package, {}, std::move(failed.error)});
  }
  if (!walked->manifest) {
    return std::unexpected(StreamError{
        StreamError::Kind::Package, {}, ArchiveError{ArchiveError::Kind::MissingManifest, {}}});
  }
  out.manifest = std::move(*walked->manifest);
  out.ref_files = std::move(walked->ref_files);
  out.file_digest = std::move(*digest);
  return out;
}

std::expected<Package, ArchiveError> read_package(const std::filesystem::path& path) {
  auto contents = read_package_contents(path, ReadRules{});
  if (!contents) return std::unexpected(contents.error());
  return Package{std::move(contents->manifest), std::move(contents->ref_files)};
}

bool is_safe_relative_key(std::string_view key) {
  if (key.empty() || key.find('\0') != std::string_view::npos || key.starts_with('/')) {
    return false;
  }
  std::size_t at = 0;
  for (;;) {
    std::size_t end = key.find('/', at);
    std::string_view component = key.substr(at, end == std::string_view::npos ? end : end - at);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

}  // namespace zvsdk_package::archive
