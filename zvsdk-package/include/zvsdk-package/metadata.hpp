// Shape checks of the three metadata documents of a package archive: the SBOM
// (refs/sbom.spdx.json), the provenance statement (refs/provenance.json) and the Nix build
// metadata (refs/nix.json). Only the shape is tested; the values are not interpreted.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_read.hpp"

namespace zvsdk_package::metadata {

struct MetadataError {
  enum class Kind {
    MissingSbom,
    MissingProvenance,
    MissingNix,
    InvalidSbom,        // json
    InvalidProvenance,  // json
    InvalidNix,         // json
  };
  Kind kind;
  support::json::ReadError json;  // the reader's error, for the Invalid kinds

  std::string message() const;
};

// Each document is given when the archive holds it. The checks run SBOM, provenance, Nix, each
// presence before shape, and stop at the first failure.
std::expected<void, MetadataError> validate_metadata_refs(
    std::optional<std::string_view> sbom, std::optional<std::string_view> provenance,
    std::optional<std::string_view> nix);

}  // namespace zvsdk_package::metadata
