// What the registry files and the inventory share: reading a file that may not exist yet,
// writing one whole, and the file type that holds the records, finds a record by its package id
// and version, and loads and saves the whole list.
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

// The message of such an error: "io error: {}", or "json error: {}", with its text.
std::string file_error_message(bool json, std::string_view text);

// The module's error of a kind that carries only an identity (NotFound and the like).
template <class Error>
std::unexpected<Error> identity_error(typename Error::Kind kind, std::string_view package_id,
                                      std::string_view version = {}) {
  Error error;
  error.kind = kind;
  error.package_id = std::string(package_id);
  error.version = std::string(version);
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

// What tells one registry file from another: a JSON object with one field, the list of records.
struct Layout {
  std::string_view name;      // the type name of the reader's texts "struct <name>"
  std::string_view key;       // the list's key, under which it is written
  std::string_view alias;     // a second key under which it is read; empty: none
  bool key_required = false;  // false: a document without the list is empty
  // A missing file named exactly `file_name` is read as the file `older_name` beside it, when
  // that one exists; the older file is never written. Empty: no older file.
  std::string_view file_name;
  std::string_view older_name;
};

// A registry file: its records in file order, indexed by identity, loaded and saved whole.
// Lookups, replacements and removals act on the first record of a pair; a replacement keeps its
// position. `Registry` derives from it, makes public with using-declarations those of the
// operations below that are its own, and adds the rest. `Record` is read and written through
// its read_json and to_json; `Error` is the module's error, whose kinds Io and Json report
// load and save failures.
template <class Registry, class Record, class Error, const Layout& kLayout>
class File {
 public:
  File() = default;
  explicit File(std::vector<Record> records) : records_(std::move(records)) {
    index_.rebuild(records_);
  }

 protected:
  // A missing file is an empty registry; see Layout for the older file read in its place.
  static std::expected<Registry, Error> load(const std::filesystem::path& path);
  // The whole file, pretty-printed with no final newline, as write_text writes it.
  std::expected<void, Error> save(const std::filesystem::path& path) const;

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
  // The same, or the module's NotFound carrying the pair.
  std::expected<const Record*, Error> require(std::string_view package_id,
                                              std::string_view version) const {
    if (const Record* found = find(package_id, version)) return found;
    return identity_error<Error>(Error::Kind::NotFound, package_id, version);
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

 private:
  // The document: an object whose one field is the list.
  static constexpr auto table() {
    using support::record::Presence;
    return support::record::Table{
        kLayout.name,
        support::record::field<&File::records_>(
            kLayout.key, kLayout.key_required ? Presence::Required : Presence::Default)
            .also_read_as(kLayout.alias),
    };
  }

  std::vector<Record> records_;
  IdentityIndex index_;
};

template <class Registry, class Record, class Error, const Layout& kLayout>
std::expected<Registry, Error> File<Registry, Record, Error, kLayout>::load(
    const std::filesystem::path& path) {
  static constexpr auto kTable = table();
  Registry out;
  File& file = out;
  auto read = read_document<Error>(path, file, kTable);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read && !kLayout.older_name.empty() && path.filename().native() == kLayout.file_name) {
    read = read_document<Error>(path.parent_path() / kLayout.older_name, file, kTable);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  file.index_.rebuild(file.records_);
  return out;
}

template <class Registry, class Record, class Error, const Layout& kLayout>
std::expected<void, Error> File<Registry, Record, Error, kLayout>::save(
    const std::filesystem::path& path) const {
  static constexpr auto kTable = table();
  return write_document<Error>(path, *this, kTable);
}

}  // namespace zorvane_core::package::registry
