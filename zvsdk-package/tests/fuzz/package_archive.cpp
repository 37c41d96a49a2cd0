// The package archive reader, in full and streaming, on any bytes from a regular file and from
// a pipe: each read either reads a package or fails with an error, and all must agree on which
// and on what they read, the digests of the blobs and of the whole file included. A package read
// is written again and must read back the same.
#include <cstdint>
#include <optional>
#include <string>

#include "support/digest.hpp"
#include "support/testing/fuzz.hpp"
#include "zvsdk-package/archive.hpp"

namespace {

namespace fuzz = support::testing::fuzz;
namespace archive = zvsdk_package::archive;

bool same(const archive::PackageContents& a, const archive::PackageContents& b) {
  return a.manifest == b.manifest && a.ref_files == b.ref_files && a.blobs == b.blobs;
}

// The blobs that a streaming read hands on, gathered.
class Gather : public archive::BlobSink {
 public:
  archive::Blobs blobs;
  void begin(std::string_view key, std::uint64_t) override {
    current_ = &(blobs[std::string(key)] = std::string());
  }
  void write(std::string_view bytes) override { current_->append(bytes); }
  void end() override { current_ = nullptr; }

 private:
  std::string* current_ = nullptr;
};

constexpr archive::ReadRules kFull{.keep_blobs = true, .keep_empty_keys = true};

// The package read in full (from `full`) and streaming (from `stream`), the same bytes: both read
// it or both fail, and agree on what they read, the digests of the blobs and of the whole input
// included.
std::optional<archive::PackageContents> read_both(const std::filesystem::path& full,
                                                  const std::filesystem::path& stream,
                                                  std::string_view input) {
  archive::ReadRules with_digest = kFull;
  with_digest.file_digest = true;
  auto contents = archive::read_package_contents(full, with_digest);
  Gather gather;
  auto streamed = archive::read_package_stream(stream, kFull, gather);
  fuzz::require(contents.has_value() == streamed.has_value(),
                "the streaming read and the full read disagree on whether the package reads");
  if (!contents) {
    (void)contents.error().message();
    if (streamed.error().kind == archive::StreamError::Kind::Package) {
      (void)streamed.error().package.message();
    }
    return std::nullopt;
  }
  fuzz::require(streamed->manifest == contents->manifest &&
                    streamed->ref_files == contents->ref_files && gather.blobs == contents->blobs,
                "the streaming read gives other contents");
  fuzz::require(streamed->blobs.size() == contents->blobs.size(),
                "the streaming read finds other blobs");
  for (const auto& [key, data] : contents->blobs) {
    auto found = streamed->blobs.find(key);
    fuzz::require(found != streamed->blobs.end() &&
                      found->second ==
                          archive::StreamedBlob{data.size(), support::digest::sha256_digest(data)},
                  "the streaming read describes a blob wrongly");
  }
  const std::string digest = support::digest::sha256_digest(input);
  fuzz::require(contents->file_digest == digest && streamed->file_digest == digest,
                "the digest of the whole file is wrong");
  return std::move(*contents);
}

bool safe_keys(const std::map<std::string, std::string>& files) {
  for (const auto& [key, data] : files) {
    if (!archive::is_safe_relative_key(key)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const std::filesystem::path file = fuzz::as_file(input);
  auto pipe_full = fuzz::Pipe::holding(input);
  auto pipe_stream = fuzz::Pipe::holding(input);
  auto fresh_pipe = fuzz::Pipe::holding(input);
  if (!pipe_full || !pipe_stream || !fresh_pipe) return -1;

  auto contents = read_both(file, file, input);
  auto streamed = read_both(pipe_full->path(), pipe_stream->path(), input);
  fuzz::require(
      contents.has_value() == streamed.has_value() && (!contents || same(*contents, *streamed)),
      "a package reads differently from a pipe");
  if (!contents) return 0;
  // A FIFO, a device or a directory is never taken for an archive when a regular file is asked.
  fuzz::require(!archive::read_package_contents(fresh_pipe->path(), {.regular_file_only = true}),
                "a pipe is read where a regular file is asked for");

  if (!safe_keys(contents->ref_files) || !safe_keys(contents->blobs)) return 0;
  const std::filesystem::path again = fuzz::scratch() / "again.zvpkg";
  if (!archive::write_package_with_blobs(contents->manifest, contents->ref_files, contents->blobs,
                                         again)) {
    return 0;
  }
  auto reread = archive::read_package_contents(again, kFull);
  fuzz::require(reread && same(*reread, *contents), "a written package reads back different");
  return 0;
}
