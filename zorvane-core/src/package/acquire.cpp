/*
 * Turns an acquisition spec into one archive on disk whose digest has been checked whenever the
 * spec gives one, and keeps the records of such acquisitions. resolve_artifact takes a local file
 * where it lies, while an OCI reference goes through a cache whose file names are the digests
 * themselves. On a cache miss, pull_into_cache runs oras into a scratch directory, insists on
 * exactly one archive there, checks its digest and only then renames it into the cache. Failures
 * travel up as AcquireError values, which message() turns into text. Resolving records nothing:
 * AcquisitionRegistry::upsert is a separate step for the caller.
 */
#include "zorvane-core/package/acquire.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/process.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"
#include "zorvane-core/package/paths.hpp"

namespace zorvane_core::package::acquire {

namespace fs = std::filesystem;
namespace json = support::json;
using support::record::field;
using support::record::Presence;
using support::record::Table;

std::string default_acquire_cache_dir(std::string_view inventory_path) {
  return paths::beside(inventory_path, "acquire-cache");
}

std::string default_acquisition_registry_path(std::string_view inventory_path) {
  return paths::beside(inventory_path, "acquisition.json");
}

// The meaning of `text` changes with the kind: the OCI reference for the pull failures, a path for
// OrasNotZvpkg, FileMissing, CacheWrite and DigestMismatch, the lower error's own text for Io and
// Json. Whoever builds an error must fill the fields its case prints.
std::string AcquireError::message() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Json:
      return registry::file_error_message(kind == Kind::Json, text);
    case Kind::NoLocation:
      return "acquire must have either oci or file";
    case Kind::LocationConflict:
      return "acquire location conflict: both oci and file are set";
    case Kind::OciNeedsDigest:
      return "oci acquisition requires digest";
    case Kind::OrasMissing:
      return "oras executable not found in PATH";
    case Kind::OrasPullFailed:
      return fmt::format("oras pull failed for {}: {}", text, detail);
    case Kind::OrasNoFiles:
      return fmt::format("oras pull returned no files for {}", text);
    case Kind::OrasMultipleFiles:
      return fmt::format("oras pull returned multiple files for {}: {}", text, count);
    case Kind::OrasNotZvpkg:
      return fmt::format("oras pull returned non-.zvpkg artifact: {}", text);
    case Kind::FileMissing:
      return fmt::format("acquire.file does not exist: {}", text);
    case Kind::CacheWrite:
      return fmt::format("failed writing cached artifact {}: {}", text, detail);
    case Kind::DigestMismatch:
      return fmt::format("digest mismatch for {}: expected {}, got {}", text, expected, actual);
  }
  // Reached only when `kind` holds none of the enumerators; with no default case, the compiler can
  // warn when a new kind is left out of the switch.
  return text;
}

namespace {

using Kind = AcquireError::Kind;

std::unexpected<AcquireError> fail(AcquireError error) {
  return std::unexpected(std::move(error));
}

std::unexpected<AcquireError> io_failure(int code) {
  return fail({.kind = Kind::Io, .text = support::files::IoError::from_errno(code).text});
}

// A path may hold bytes that are not UTF-8. The lossy form is for error texts alone; file
// operations go on using the path itself.
std::string shown(const fs::path& path) {
  return support::utf8::decode_lossy(path.native());
}

std::string system_text(int code) {
  return support::files::IoError::from_errno(code).text;
}

// stat follows links, so a link that leads nowhere counts as absent. The type is not looked at: a
// directory counts as present here and is left for later steps to deal with.
bool has_status(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Why `reference` cannot be handed to oras, if it cannot: the program would take a reference
// that begins with "-" for an option, and control characters have no place in one.
std::optional<std::string_view> refused_reference(std::string_view reference) {
  if (reference.empty()) return "the OCI reference is empty";
  if (reference.starts_with('-')) {
    return "the OCI reference begins with \"-\" and would be read as an option";
  }
  // Control characters are looked for in code points, not bytes: "É" is the bytes C3 89, and a
  // byte test would take 89 for a control character of the range 80 to 9F. A byte that does not
  // decode stands as U+FFFD, which passes, and moves the scan on by one so that the loop ends.
  for (std::size_t at = 0; at < reference.size();) {
    const auto decoded = support::utf8::decode(reference, at);
    const char32_t c = decoded ? decoded->code_point : 0xfffd;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return "the OCI reference holds a control character";
    at += decoded ? decoded->length : 1;
  }
  return std::nullopt;
}

// The hexadecimal part becomes a file name in the cache, so nothing but 64 digits may follow the
// prefix; this leaves no room for "/" or "..".
bool is_cache_digest(std::string_view digest) {
  if (!digest.starts_with(support::digest::kPrefix)) return false;
  const std::string_view hex = digest.substr(support::digest::kPrefix.size());
  if (hex.size() != 64) return false;
  for (char c : hex) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// The extension rule of file names: the text after the last ".", none for a name whose only dot
// is its first character.
bool has_archive_extension(std::string_view name) {
  // For example "tool.ZVPKG" passes, as ASCII case is folded below, while "tool.zvpkg.gz" has the
  // extension "gz" and ".zvpkg" has none.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  constexpr std::string_view kExtension = "zvpkg";
  if (extension.size() != kExtension.size()) return false;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

// The scratch directory of one pull, created exclusively and readable by this user alone; a
// name already taken is never reused.
std::expected<fs::path, AcquireError> make_scratch(const fs::path& cache_dir) {
  // The clock only gives a likely free number to start from; it is mkdir, failing with EEXIST,
  // that decides who owns a name. Each collision tries the next number, up to 1000 names, and any
  // other error ends the search at once.
  std::uint64_t n = static_cast<std::uint64_t>(support::time::unix_nanos(support::time::now()));
  for (int attempt = 0; attempt < 1000; ++attempt, ++n) {
    fs::path scratch = cache_dir / fmt::format(".oras-pull-{}", n);
    if (::mkdir(scratch.c_str(), 0700) == 0) return scratch;
    if (errno != EEXIST) return io_failure(errno);
  }
  return io_failure(EEXIST);
}

// Removes the scratch directory and all it holds when the pull ends, whichever way.
class ScratchGuard {
 public:
  explicit ScratchGuard(fs::path path) : path_(std::move(path)) {}
  ~ScratchGuard() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the directory when it went out of scope, while the pull was still using
  // it.
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;

 private:
  fs::path path_;
};

struct Pulled {
  fs::path path;
  bool link = false;  // a symbolic link to a regular file
};

// The regular files (links followed) at the top of the scratch directory.
std::expected<std::vector<Pulled>, AcquireError> list_pulled(const fs::path& scratch) {
  std::vector<Pulled> files;
  std::error_code error;
  fs::directory_iterator it(scratch, error);
  if (error) return io_failure(error.value());
  // An increment that fails sets `error` and makes the iterator equal to the end, so the loop
  // stops as if the listing were complete. The check after the loop tells the two apart; without
  // it a partial list could pass for a single pulled file.
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    std::error_code ignored;
    // Directories are passed over and not entered, and so are dangling links. A pull that leaves
    // only such entries ends as OrasNoFiles.
    if (!it->is_regular_file(ignored)) continue;
    files.push_back({it->path(), it->is_symlink(ignored)});
  }
  if (error) return io_failure(error.value());
  return files;
}

// Copies from the current offset of `from` until end of file, in blocks of at most 1 MiB. A short
// read is no end: only a read of 0 bytes is. A read interrupted by a signal is repeated.
std::expected<void, support::files::IoError> copy_all(int from, int to) {
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::files::IoError::from_errno(errno));
    }
    if (n == 0) return {};
    auto written = support::files::write_all(to, {buffer.data(), static_cast<std::size_t>(n)});
    if (!written) return written;
  }
}

// A pulled symbolic link is never moved into the cache, where it would go on naming whatever
// it leads to: the bytes it leads to now are copied into a new file of the scratch directory,
// which is then checked and moved instead.
std::expected<fs::path, AcquireError> copy_of_link(const fs::path& scratch, const fs::path& link) {
  auto source = support::files::open_regular(link);
  if (!source) return fail({.kind = Kind::Io, .text = source.error().text});
  for (int attempt = 0;; ++attempt) {
    fs::path copy = scratch / fmt::format(".zvpkg-copy-{}", attempt);
    // O_EXCL makes the name a new file, so a pulled entry that happens to have it is neither
    // overwritten nor followed; the next number is tried instead. The numbers 0 to 1000 are tried
    // before EEXIST is returned.
    support::files::Fd out(
        ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) {
      if (errno == EEXIST && attempt < 1000) continue;
      return io_failure(errno);
    }
    if (auto copied = copy_all(source->get(), out.get()); !copied) {
      return fail({.kind = Kind::Io, .text = copied.error().text});
    }
    // Closed by hand because close can report a write error that came late, which would otherwise
    // be lost. release() gives up the descriptor first, so that it is not closed a second time.
    if (::close(out.release()) != 0) return io_failure(errno);
    return copy;
  }
}

// Stands in when oras failed without writing to its error stream: code 1 gives "exit status 1", an
// end by signal 9 gives "exit status none (ended by signal 9)".
std::string exit_detail(const support::process::ExitStatus& status) {
  if (auto code = status.exit_code()) return fmt::format("exit status {}", *code);
  if (auto signal = status.signal()) {
    return fmt::format("exit status none (ended by signal {})", *signal);
  }
  return "exit status none";
}

// Pulls the artifact into a fresh scratch directory of the cache and moves it to `cached` once
// its digest has been checked. The scratch directory is gone when this returns.
std::expected<void, AcquireError> pull_into_cache(const std::string& reference,
                                                  const std::string& digest,
                                                  const fs::path& cache_dir,
                                                  const fs::path& cached) {
  std::error_code error;
  fs::create_directories(cache_dir, error);
  if (error) return io_failure(error.value());
  auto scratch = make_scratch(cache_dir);
  if (!scratch) return std::unexpected(scratch.error());
  // Must stand right after the directory is made, so that each return below removes it. The
  // archive survives because the rename has by then moved it out.
  const ScratchGuard guard(*scratch);

  // The scratch directory lies inside the cache directory, so the final rename normally stays
  // within one file system; rename cannot move a file across two.
  const std::array<std::string, 5> argv = {"oras", "pull", reference, "-o", scratch->string()};
  auto ran = support::process::run(argv, {.in = support::process::Input::Null,
                                          .out = support::process::Output::Null,
                                          .err = support::process::Output::Capture});
  if (!ran) {
    if (ran.error().kind == support::process::ProcessError::Kind::NotFound) {
      return fail({.kind = Kind::OrasMissing});
    }
    return fail(
        {.kind = Kind::OrasPullFailed, .text = reference, .detail = ran.error().system.text});
  }
  if (!ran->status.success()) {
    // What oras wrote to its error stream becomes the detail, made valid UTF-8 and trimmed; blank
    // output counts as none.
    std::string detail(support::utf8::trim_white_space(support::utf8::decode_lossy(ran->err)));
    if (detail.empty()) detail = exit_detail(ran->status);
    return fail({.kind = Kind::OrasPullFailed, .text = reference, .detail = std::move(detail)});
  }

  auto files = list_pulled(*scratch);
  if (!files) return std::unexpected(files.error());
  if (files->empty()) return fail({.kind = Kind::OrasNoFiles, .text = reference});
  // With several files nothing tells which one is meant, so none is chosen.
  if (files->size() > 1) {
    return fail({.kind = Kind::OrasMultipleFiles, .text = reference, .count = files->size()});
  }
  const Pulled& pulled = files->front();
  if (!has_archive_extension(pulled.path.filename().native())) {
    return fail({.kind = Kind::OrasNotZvpkg, .text = shown(pulled.path)});
  }

  fs::path verified = pulled.path;
  if (pulled.link) {
    auto copy = copy_of_link(*scratch, pulled.path);
    if (!copy) return std::unexpected(copy.error());
    verified = std::move(*copy);
  }
  if (auto checked = verify_digest(verified, digest); !checked) {
    AcquireError mismatch = std::move(checked.error());
    // After a link was copied, the checked file has a name made up here; the error names the file
    // that oras delivered instead.
    if (mismatch.kind == Kind::DigestMismatch) mismatch.text = shown(pulled.path);
    return std::unexpected(std::move(mismatch));
  }

  // The shelf is made only after the check, so a pull that fails earlier adds no file to the
  // cache.
  const fs::path shelf = cached.parent_path();
  fs::create_directories(shelf, error);
  if (error) {
    return fail(
        {.kind = Kind::CacheWrite, .text = shown(shelf), .detail = system_text(error.value())});
  }
  // A run pulling the same digest at the same time may have put it there first: its file has
  // passed the same check, and it stays.
  if (!has_status(cached) && ::rename(verified.c_str(), cached.c_str()) != 0) {
    return fail({.kind = Kind::CacheWrite, .text = shown(cached), .detail = system_text(errno)});
  }
  return {};
}

}  // namespace

// Opens the file once and hashes through that descriptor. The prefix is part of the comparison: an
// `expected` of 64 bare digits is a DigestMismatch even when the digits are right.
std::expected<void, AcquireError> verify_digest(const fs::path& path, std::string_view expected) {
  auto file = support::files::open_regular(path);
  if (!file) return fail({.kind = Kind::Io, .text = file.error().text});
  auto hex = support::digest::fd_sha256_hex(file->get());
  if (!hex) return fail({.kind = Kind::Io, .text = hex.error().text});
  std::string actual = std::string(support::digest::kPrefix) + *hex;
  if (actual == expected) return {};
  return fail({.kind = Kind::DigestMismatch,
               .text = shown(path),
               .expected = std::string(expected),
               .actual = std::move(actual)});
}

std::expected<ResolvedArtifact, AcquireError> resolve_artifact(const config::AcquireSpec& spec,
                                                               const fs::path& cache_dir) {
  // The order decides the error: a spec with both locations and no digest is a LocationConflict,
  // not OciNeedsDigest. Past these three checks exactly one location is set, and an OCI one has
  // its digest, which the dereferences below rely on.
  if (!spec.oci && !spec.file) return fail({.kind = Kind::NoLocation});
  if (spec.oci && spec.file) return fail({.kind = Kind::LocationConflict});
  if (spec.oci && !spec.digest) return fail({.kind = Kind::OciNeedsDigest});

  // A local file is neither copied nor cached, and `cache_dir` is not used. Its digest is
  // optional: without one the contents go unchecked, and the result carries no digest.
  if (spec.file) {
    const fs::path path(*spec.file);
    if (!has_status(path)) return fail({.kind = Kind::FileMissing, .text = shown(path)});
    if (spec.digest) {
      if (auto checked = verify_digest(path, *spec.digest); !checked) {
        return std::unexpected(checked.error());
      }
    }
    return ResolvedArtifact{path, *spec.file, spec.digest};
  }

  const std::string& reference = *spec.oci;
  const std::string& digest = *spec.digest;
  // The digest names a file of the cache: it must be nothing but the digest.
  if (!is_cache_digest(digest)) {
    return fail({.kind = Kind::Io,
                 .text = fmt::format("invalid input: digest {} is not \"sha256:\" and 64 "
                                     "hexadecimal digits",
                                     digest)});
  }
  if (auto refused = refused_reference(reference)) {
    return fail({.kind = Kind::OrasPullFailed, .text = reference, .detail = std::string(*refused)});
  }
  // A digest of the prefix and the digits H gives "sha256/H.zvpkg" under the cache directory.
  // References with the same digest therefore share one file.
  const std::string_view hex = std::string_view(digest).substr(support::digest::kPrefix.size());
  const fs::path cached = cache_dir / "sha256" / fmt::format("{}.zvpkg", hex);
  if (!has_status(cached)) {
    if (auto pulled = pull_into_cache(reference, digest, cache_dir, cached); !pulled) {
      return std::unexpected(pulled.error());
    }
  }
  // Runs for a file just pulled and for one found in the cache alike, since a name alone does not
  // prove the contents. A mismatch is returned as it is, with no new pull.
  if (auto checked = verify_digest(cached, digest); !checked) {
    return std::unexpected(checked.error());
  }
  return ResolvedArtifact{cached, reference, digest};
}

// The acquisition registry.

namespace {

// One table serves reading and writing, so a key changed here changes both and no longer matches
// files saved before.
constexpr Table kAcquisitionRecord{
    "AcquisitionRecord",
    field<&AcquisitionRecord::package_id>("package_id"),
    field<&AcquisitionRecord::version>("version"),
    field<&AcquisitionRecord::acquire_ref>("acquire_ref"),
    field<&AcquisitionRecord::digest>("digest", Presence::Default).null_if_absent(),
    field<&AcquisitionRecord::fetched_at>("fetched_at"),
};

}  // namespace

bool read_json(json::Reader& r, AcquisitionRecord& out) {
  return json::read_record(r, out, kAcquisitionRecord);
}
json::Value to_json(const AcquisitionRecord& in) {
  return json::write_record(in, kAcquisitionRecord);
}

void AcquisitionRegistry::upsert(std::string package_id, std::string version,
                                 std::string acquire_ref, std::optional<std::string> digest) {
  // The qualified name is needed, as this method hides the base's. The values are given by
  // position and must follow the order of the record's fields; swapping two texts would still
  // compile. A pair already held has its first record replaced, with a new time. Only memory
  // changes here: the file follows when the registry is saved.
  File::upsert(AcquisitionRecord{
      std::move(package_id), std::move(version), std::move(acquire_ref), std::move(digest),
      support::time::format(support::time::now(), support::time::Style::NumericOffset)});
}

}  // namespace zorvane_core::package::acquire
