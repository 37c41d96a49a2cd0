/*
 * Matches input keys to a record's columns and tracks in the bits of `seen_` which columns were
 * given; a result equal to the column count means "none".
 */
#include "support/record_fields.hpp"

namespace support::record {

std::size_t Keyed::find(std::string_view key) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // Without the emptiness test, an empty key would match a column that has no alias.
    if (columns_[i].key == key || (!columns_[i].alias.empty() && columns_[i].alias == key)) {
      return i;
    }
  }
  return columns_.size();
}

bool Keyed::mark(std::size_t index) {
  // Bit `i` stands for column `i`, so the index must stay below 64.
  const std::uint64_t bit = std::uint64_t{1} << index;
  if ((seen_ & bit) != 0) return false;
  seen_ |= bit;
  return true;
}

std::size_t Keyed::first_missing() const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].presence == Presence::Required && (seen_ & (std::uint64_t{1} << i)) == 0) {
      return i;
    }
  }
  return columns_.size();
}

// True also when `index` is at or past the end.
bool may_end_at(std::span<const Column> columns, std::size_t index) {
  for (std::size_t i = index; i < columns.size(); ++i) {
    if (columns[i].presence != Presence::Default) return false;
  }
  return true;
}

std::vector<std::string_view> keys(std::span<const Column> columns) {
  std::vector<std::string_view> out;
  out.reserve(columns.size());
  for (const Column& column : columns) out.push_back(column.key);
  return out;
}

}  // namespace support::record
