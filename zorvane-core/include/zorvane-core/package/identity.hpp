// A package's identity: the exact pair of its id and version, compared byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane_core::package::identity {

// A pair borrowed from texts that outlive it.
struct IdentityView {
  std::string_view package_id;
  std::string_view version;
  bool operator==(const IdentityView&) const = default;
};

// A pair that owns its texts, for keys of maps that outlive their source.
struct Identity {
  std::string package_id;
  std::string version;
  bool operator==(const Identity&) const = default;
  operator IdentityView() const { return {package_id, version}; }
};

std::size_t hash(std::string_view package_id, std::string_view version);

// Hash and equality of both forms, so that a map keyed by Identity is searched by IdentityView.
struct IdentityHash {
  using is_transparent = void;
  std::size_t operator()(IdentityView identity) const {
    return hash(identity.package_id, identity.version);
  }
};
struct IdentityEqual {
  using is_transparent = void;
  bool operator()(IdentityView a, IdentityView b) const { return a == b; }
};

}  // namespace zorvane_core::package::identity
