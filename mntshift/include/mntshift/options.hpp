#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mntshift/error.hpp"

namespace mntshift {

// Flag values as the kernel defines them.
inline constexpr unsigned kOpenTreeClone = 0x1;
inline constexpr unsigned kOpenTreeCloexec = 0x80000;
inline constexpr unsigned kAtRecursive = 0x8000;
inline constexpr unsigned kAtEmptyPath = 0x1000;
inline constexpr unsigned kMoveMountFEmptyPath = 0x4;
inline constexpr unsigned kMoveMountTEmptyPath = 0x40;
inline constexpr unsigned kMoveMountSetGroup = 0x100;
inline constexpr unsigned kMoveMountBeneath = 0x200;
inline constexpr unsigned kMountAttrRdonly = 0x1;

// What the command line asks for.
struct Options {
  std::optional<std::string> filesystem;     // --filesystem/-f
  std::optional<std::string> mount_options;  // --options/-o, the private copy
  unsigned move_flags = 0;                   // MOVE_MOUNT_SET_GROUP, MOVE_MOUNT_BENEATH
  unsigned tree_flags = kOpenTreeCloexec;    // OPEN_TREE_CLONE, AT_RECURSIVE
  bool exclusive = false;
  bool move = false;
  bool read_only = false;
  std::vector<std::string> operands;
};

// Reads the options in command-line order with the C library's long-option reader, writing one
// notice per option to `notices`. An unknown option, a missing argument and --delegate give the
// `Usage` kind (the reader has printed its own complaint where it has one). `argv` may be permuted.
std::expected<Options, MountError> parse_command_line(int argc, char* argv[], std::FILE* notices);

// The fixed rules on option combinations and operand counts; the first that fails is returned.
std::expected<void, MountError> check_rules(const Options& options);

// The usage text, newline included.
std::string_view usage_text();

}  // namespace mntshift
