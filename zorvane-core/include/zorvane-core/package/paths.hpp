// Path text rules of the governance commands. Every path is text kept as it was given: nothing
// is made absolute, resolved or tested here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane_core::package::paths {

// The path without its last component, as a prefix of its text: "pk" for "pk/inventory.json",
// "" for "inventory.json" and for "pk/", "/" for "/inventory.json". Empty separators and "."
// components between others do not count. Nothing for the empty path and for the root.
std::optional<std::string_view> parent(std::string_view path);

// `first`, one "/" and `second`; no "/" is added when `first` ends in one, and an empty `first`
// gives `second` alone.
std::string join(std::string_view first, std::string_view second);

// `name` in the directory of `path`: its parent joined with `name`, "." standing for the parent
// of a path that has none.
std::string beside(std::string_view path, std::string_view name);

}  // namespace zorvane_core::package::paths
