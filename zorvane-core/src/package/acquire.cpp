#include "zorvane-core/package/acquire.hpp"

#include <fmt/format.h>

#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/time.hpp"
#include "zorvane-core/package/paths.hpp"

namespace zorvane_core::package::acquire {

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

std::string AcquireError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("io error: {}", text);
    case Kind::Json:
      return fmt::format("json error: {}", text);
  }
  return text;
}

namespace {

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

struct AcquisitionRegistry::Format {
  static constexpr Table kTable{
      "AcquisitionRegistry",
      field<&AcquisitionRegistry::records_>("records"),
  };
};

AcquisitionRegistry::AcquisitionRegistry(std::vector<AcquisitionRecord> records)
    : records_(std::move(records)) {}

std::expected<AcquisitionRegistry, AcquireError> AcquisitionRegistry::load(
    const std::filesystem::path& path) {
  AcquisitionRegistry out;
  if (auto read = registry::read_document<AcquireError>(path, out, Format::kTable); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

std::expected<void, AcquireError> AcquisitionRegistry::save(
    const std::filesystem::path& path) const {
  return registry::write_document<AcquireError>(path, *this, Format::kTable);
}

const AcquisitionRecord* AcquisitionRegistry::find(std::string_view package_id,
                                                   std::string_view version) const {
  return records_.find(package_id, version);
}

void AcquisitionRegistry::upsert(std::string package_id, std::string version,
                                 std::string acquire_ref, std::optional<std::string> digest) {
  records_.upsert(AcquisitionRecord{
      std::move(package_id), std::move(version), std::move(acquire_ref), std::move(digest),
      support::time::format(support::time::now(), support::time::Style::NumericOffset)});
}

}  // namespace zorvane_core::package::acquire
