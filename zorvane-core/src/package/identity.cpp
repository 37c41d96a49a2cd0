/*
 * Folds a package id and its version into one hash value.
 */
#include "zorvane-core/package/identity.hpp"

#include <functional>

namespace zorvane_core::package::identity {

std::size_t hash(std::string_view package_id, std::string_view version) {
  const std::size_t a = std::hash<std::string_view>{}(package_id);
  const std::size_t b = std::hash<std::string_view>{}(version);
  // A plain `a ^ b` would ignore argument order and give 0 for equal strings.
  return a ^ (b + 0x9e3779b9u + (a << 6) + (a >> 2));
}

}  // namespace zorvane_core::package::identity
