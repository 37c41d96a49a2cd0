// Install and removal of packages in the package store.
#pragma once

#include <optional>
#include <string>

namespace zorvane_core::package::install {

// The package directory: `ZORVANE_PACKAGE_DIR` exactly as set (even empty) when it is valid
// UTF-8; otherwise the home directory joined with ".local/share/zorvane/packages". The home
// directory is `HOME` when it is set and valid UTF-8, else that of the current user's account
// entry, else "/tmp". The environment is read at every call.
std::string dirs_or_fallback();

// The home directory of the current user's account entry, when there is one that names a
// directory in UTF-8.
std::optional<std::string> account_home();

// The package directory joined with "store".
std::string default_store_path();

// The package directory joined with "inventory.json".
std::string default_inventory_path();

}  // namespace zorvane_core::package::install
