#include "zorvane-core/package/paths.hpp"

namespace zorvane_core::package::paths {

std::optional<std::string_view> parent(std::string_view path) {
  // Walk the components, remembering where the one before the current ends.
  std::size_t pos = 0;
  std::size_t previous_end = 0;  // the parent's length
  std::size_t last_end = 0;      // 0: no component yet
  bool last_is_root = false;
  if (path.starts_with('/')) {
    last_end = 1;
    last_is_root = true;
    pos = 1;
  }
  while (pos < path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(pos, end - pos);
    // A "." counts only as the first component of a relative path.
    if (!part.empty() && (part != "." || pos == 0)) {
      previous_end = last_end;
      last_end = end;
      last_is_root = false;
    }
    pos = end + 1;
  }
  if (last_end == 0 || last_is_root) return std::nullopt;
  return path.substr(0, previous_end);
}

std::string join(std::string_view first, std::string_view second) {
  std::string joined(first);
  if (!joined.empty() && !joined.ends_with('/')) joined += '/';
  joined += second;
  return joined;
}

std::string beside(std::string_view path, std::string_view name) {
  return join(parent(path).value_or("."), name);
}

}  // namespace zorvane_core::package::paths
