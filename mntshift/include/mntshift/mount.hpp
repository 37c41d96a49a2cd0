#pragma once

#include <cstdio>
#include <expected>

#include "mntshift/error.hpp"
#include "mntshift/options.hpp"

namespace mntshift {

// Places the one mount that checked options describe: a new mount of `filesystem` with its option
// string, or a move or detached copy of the source; then attaches it at the target. Progress lines
// go to `out`, the kernel's message lines of refused fsconfig calls to `err`. Descriptors are left
// open for the exit to release.
std::expected<void, MountError> place_mount(const Options& options, std::FILE* out, std::FILE* err);

}  // namespace mntshift
