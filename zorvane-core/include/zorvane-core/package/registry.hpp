// What the registry files and the inventory share: reading a file that may not exist yet,
// writing one whole, and the list of records that finds a record by its package id and version.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "zorvane-core/package/identity.hpp"

namespace zorvane_core::package::registry {

// The text of the file at `path`, or nothing when no file exists there. Every other failure
// (no permission, a directory, FIFO or device in its place, an I/O error, bytes that are not
// UTF-8) is an error with the system's text ("not a regular file" for a FIFO or device, which
// is never waited on), so that a command never works from a registry wrongly taken
// as empty and then saves over the real one.
std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path);

// Writes `bytes` as the whole file at `path`, creating missing parent directories of `path`
// (mode 0777 before the umask), never those of a link's target. Readers see the old content or the
// new, never a part: the bytes go to a temporary file beside it, flushed, then renamed over it; a
// file that is replaced keeps its mode, and a symbolic link at `path` stays and has the file it
// leads to replaced. The error is the system's text.
std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                            std::string_view bytes);

// The error of a failed read or write of a registry file, as the module's own error type: one
// whose kinds start with Io and Json and whose `text` holds the system's or the JSON reader's
// text.
template <class Error>
std::unexpected<Error> file_error(bool json, std::string text) {
  Error error;
  error.kind = json ? Error::Kind::Json : Error::Kind::Io;
  error.text = std::move(text);
  return std::unexpected(std::move(error));
}

// Reads the document at `path` into `out` through its field table; false when there is no file
// (`out` untouched). Only blank space may follow the document.
template <class Error, auto... Members>
std::expected<bool, Error> read_document(const std::filesystem::path& path,
                                         typename support::record::Table<Members...>::Record& out,
                                         const support::record::Table<Members...>& table) {
  auto text = read_text(path);
  if (!text) return file_error<Error>(false, std::move(text.error()));
  if (!*text) return false;
  support::json::Reader r(**text);
  if (!support::json::read_record(r, out, table) || !r.finish()) {
    return file_error<Error>(true, r.take_error().message());
  }
  return true;
}

// Writes `in` through its field table as the whole file at `path`, pretty-printed with no
// final newline, as write_text does.
template <class Error, auto... Members>
std::expected<void, Error> write_document(
    const std::filesystem::path& path,
    const typename support::record::Table<Members...>::Record& in,
    const support::record::Table<Members...>& table) {
  auto written =
      write_text(path, support::json::write_pretty(support::json::write_record(in, table)));
  if (!written) return file_error<Error>(false, std::move(written.error()));
  return {};
}

// Where the first record of each (package id, version) pair stands in a list, and how many
// records of the list hold the pair. Records are anything with `package_id` and `version`
// texts, compared byte for byte. Only positions are kept, so the list may grow and move; after
// a record is taken out of it, or an identity is changed in place, call rebuild().
class IdentityIndex {
 public:
  struct Hit {
    std::size_t first = 0;  // position of the first record with the pair
    std::size_t count = 0;  // how many records hold it
  };

  template <class Record>
  void rebuild(const std::vector<Record>& records) {
    slots_.assign(capacity_for(records.size()), Slot{});
    used_ = 0;
    for (std::size_t i = 0; i < records.size(); ++i) note(records, i);
  }

  // Counts the record at `position`, appended to the list after every record counted before.
  template <class Record>
  void note(const std::vector<Record>& records, std::size_t position) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const Record& record = records[position];
    const std::size_t h = identity::hash(record.package_id, record.version);
    Slot& slot = slots_[locate(records, h, record.package_id, record.version)];
    if (slot.count++ == 0) {
      slot.hash = h;
      slot.first = position;
      ++used_;
    }
  }

  template <class Record>
  std::optional<Hit> find(const std::vector<Record>& records, std::string_view package_id,
                          std::string_view version) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& slot =
        slots_[locate(records, identity::hash(package_id, version), package_id, version)];
    if (slot.count == 0) return std::nullopt;
    return Hit{slot.first, slot.count};
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t first = 0;
    std::size_t count = 0;  // 0: the slot is free
  };

  // A power of two that keeps `entries` at most half full.
  static std::size_t capacity_for(std::size_t entries);
  void grow();

  // The slot holding the pair, or the free slot where it would go.
  template <class Record>
  std::size_t locate(const std::vector<Record>& records, std::size_t h, std::string_view package_id,
                     std::string_view version) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.count == 0) return i;
      if (slot.hash == h && records[slot.first].package_id == package_id &&
          records[slot.first].version == version) {
        return i;
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// A registry's records in file order, indexed by identity. Lookups, replacements and removals
// act on the first record of a pair; a replacement keeps its position.
template <class Record>
class RecordList {
 public:
  RecordList() = default;
  explicit RecordList(std::vector<Record> records) : records_(std::move(records)) {
    index_.rebuild(records_);
  }

  const std::vector<Record>& items() const { return records_; }

  std::optional<IdentityIndex::Hit> hit(std::string_view package_id,
                                        std::string_view version) const {
    return index_.find(records_, package_id, version);
  }
  // The first record of the pair, or null.
  const Record* find(std::string_view package_id, std::string_view version) const {
    auto found = hit(package_id, version);
    return found ? &records_[found->first] : nullptr;
  }

  void push_back(Record record) {
    records_.push_back(std::move(record));
    index_.note(records_, records_.size() - 1);
  }
  // Replaces the first record of the record's pair, or appends it.
  void upsert(Record record) {
    if (auto found = hit(record.package_id, record.version)) {
      records_[found->first] = std::move(record);
    } else {
      push_back(std::move(record));
    }
  }
  // Takes out the record at `position`; the others keep their order.
  Record take(std::size_t position) {
    Record taken = std::move(records_[position]);
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(position));
    index_.rebuild(records_);
    return taken;
  }
  // Takes out the first record of the pair.
  std::optional<Record> remove(std::string_view package_id, std::string_view version) {
    auto found = hit(package_id, version);
    if (!found) return std::nullopt;
    return take(found->first);
  }

  // A JSON array of the records, indexed once read.
  friend bool read_json(support::json::Reader& r, RecordList& out) {
    if (!read_json(r, out.records_)) return false;
    out.index_.rebuild(out.records_);
    return true;
  }
  friend support::json::Value to_json(const RecordList& in) {
    return support::json::to_value(in.records_);
  }

 private:
  std::vector<Record> records_;
  IdentityIndex index_;
};

}  // namespace zorvane_core::package::registry
