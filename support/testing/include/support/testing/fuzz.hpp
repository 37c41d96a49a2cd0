// Helpers of the fuzz targets: the input handed to a reader as a file or as a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace support::testing::fuzz {

// The bytes of one libFuzzer input.
inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts, naming what broke, when a property that a target checks does not hold.
void require(bool condition, const char* what);

// A document's reader and writer agree: a record read from the input, once written, reads back
// as the same record, and writing that again gives the same bytes. `read` takes the text and
// returns std::expected of the record; `write` takes the record and returns its text.
template <class Read, class Write>
void round_trip(std::string_view input, Read read, Write write) {
  auto first = read(input);
  if (!first) {
    (void)first.error().message();
    return;
  }
  const std::string text = write(*first);
  auto second = read(text);
  require(second.has_value(), "a written record does not read back");
  require(*second == *first, "a written record reads back different");
  require(write(*second) == text, "a record read back is written differently");
}

// A document that is loaded from a file and saved to one (`load(path)` returns std::expected of a
// value with `save(path)`): what loads from the input is saved, loads back with the same content
// (as `content` takes it from the value), and saves again to the same bytes.
template <class Load, class Content>
void save_round_trip(std::string_view input, Load load, Content content);

// A scratch directory for the whole run of a fuzz target, removed when the process ends.
const std::filesystem::path& scratch();

// Writes the bytes to `name` in the scratch directory, replacing what an earlier call wrote
// there, and returns its path.
std::filesystem::path as_file(std::string_view bytes, std::string_view name = "input");

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);

// A pipe that already holds the bytes and whose writing end is closed, so a reader that opens
// path() gets the bytes and then the end of the stream without waiting.
class Pipe {
 public:
  // Nothing when the bytes do not fit into a pipe's buffer.
  static std::optional<Pipe> holding(std::string_view bytes);
  Pipe(Pipe&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe();

  // "/proc/self/fd/N" of the reading end: opening it opens the pipe itself.
  std::filesystem::path path() const;

 private:
  explicit Pipe(int fd) : fd_(fd) {}
  int fd_;
};

template <class Load, class Content>
void save_round_trip(std::string_view input, Load load, Content content) {
  auto first = load(as_file(input, "loaded.json"));
  if (!first) {
    (void)first.error().message();
    return;
  }
  const std::filesystem::path saved = scratch() / "saved.json";
  require(first->save(saved).has_value(), "a loaded document cannot be saved");
  auto second = load(saved);
  require(second.has_value(), "a saved document does not load");
  require(std::invoke(content, *second) == std::invoke(content, *first),
          "a saved document loads different");
  const std::string text = read_file(saved);
  require(second->save(saved).has_value() && read_file(saved) == text,
          "a document loaded back saves differently");
}

}  // namespace support::testing::fuzz
