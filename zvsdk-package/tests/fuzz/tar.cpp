// The tar reader on any bytes, from a regular file and from a pipe: each walk either reads the
// input through or fails with an error, and every walk must agree on which and on the entries and
// data it read, a walk that skips all data instead of reading it included.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/testing/fuzz.hpp"
#include "zvsdk-package/tar.hpp"

namespace {

namespace fuzz = support::testing::fuzz;
namespace tar = zvsdk_package::tar;
using Source = tar::Reader::Source;

struct Read {
  tar::Entry entry;
  std::optional<std::string> data;  // when the walk read it
  bool operator==(const Read& other) const {
    return entry.path == other.entry.path && entry.typeflag == other.entry.typeflag &&
           entry.size == other.entry.size && data == other.data;
  }
};

// Which entries' data a walk reads; the rest is skipped.
enum class Data { EveryOther, None };

std::nullopt_t failed(const tar::TarError& error) {
  (void)error.message();
  return std::nullopt;
}

// Every entry, or nothing when the walk fails.
std::optional<std::vector<Read>> walk(const std::filesystem::path& path, Source source,
                                      Data reading = Data::EveryOther) {
  auto reader = tar::Reader::open(path, source);
  if (!reader) return failed(reader.error());
  std::vector<Read> entries;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return failed(entry.error());
    if (!*entry) return entries;
    Read read{**entry, std::nullopt};
    if (reading == Data::EveryOther && entries.size() % 2 == 0) {
      auto data = reader->read_data();
      if (!data) return failed(data.error());
      read.data = std::move(*data);
    }
    entries.push_back(std::move(read));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const std::filesystem::path file = fuzz::as_file(input);
  auto pipe = fuzz::Pipe::holding(input);
  if (!pipe) return -1;

  auto from_file = walk(file, Source::Any);
  fuzz::require(walk(file, Source::RegularFile) == from_file, "a regular file reads differently");
  fuzz::require(walk(pipe->path(), Source::Any) == from_file, "a pipe reads differently");
  // Skipping data instead of reading it changes nothing about the entries.
  auto skipped = walk(file, Source::Any, Data::None);
  if (from_file) {
    for (Read& read : *from_file) read.data.reset();
  }
  fuzz::require(skipped == from_file, "entries differ when their data is skipped");
  return 0;
}
