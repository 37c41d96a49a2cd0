#include "zorvane-core/package/registry.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "support/files.hpp"

namespace zorvane_core::package::registry {

std::expected<std::optional<std::string>, std::string> read_text(
    const std::filesystem::path& path) {
  // Opened as a regular file only, without waiting: a FIFO or device in its place is refused.
  auto file = support::files::open_regular(path);
  if (!file) {
    if (file.error().code == ENOENT) return std::nullopt;
    return std::unexpected(std::move(file.error().text));
  }
  auto text = support::files::read_open_text_file(file->get());
  if (!text) return std::unexpected(std::move(text.error().text));
  return std::move(*text);
}

std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                            std::string_view bytes) {
  auto written = support::files::write_file_atomic(path, bytes, {.create_parents = true});
  if (!written) return std::unexpected(std::move(written.error().text));
  return {};
}

// Keeps the capacity a power of two, which the probe mask needs, and at least twice the entries: 9
// entries give 32, none gives 16.
std::size_t IdentityIndex::capacity_for(std::size_t entries) {
  std::size_t capacity = 16;
  while (capacity < entries * 2) capacity *= 2;
  return capacity;
}

void IdentityIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  // The argument is the old slot count, not the number of used slots, so 16 slots become 32.
  slots_.assign(capacity_for(old.size()), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.count == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].count != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

std::string file_error_message(bool json, std::string_view text) {
  return json ? fmt::format("json error: {}", text) : fmt::format("io error: {}", text);
}

}  // namespace zorvane_core::package::registry
