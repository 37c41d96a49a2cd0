/*
 * Turns a failure into the one line of text the program prints for it. The message and the line
 * number come from two switches over the same kind, and the short form of error_line joins them
 * with the stored system error and the function name "main" by calling the long form. errno is not
 * read here, so the caller has to store it in the struct or pass it in.
 */
#include "mntshift/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace mntshift {

// Only some kinds use detail; the others return fixed text and ignore it. The switch has no
// default, so a compiler that warns about unhandled enumerators can point out a new kind that
// lacks a case.
std::string MountError::message() const {
  switch (kind) {
    case Kind::Usage:
      return "usage";
    case Kind::DuplicateOptions:
      return fmt::format("Failed to duplicate mount option string {}", detail);
    case Kind::ArgumentCountWithoutType:
    case Kind::ArgumentCountWithType:
      return fmt::format("Invalid number of arguments {}", detail);
    case Kind::OptionsWithoutType:
      return "Using --options and without --fstype forbidden";
    case Kind::ExclusiveWithoutType:
      return "Using --exclusive and without --fstype forbidden";
    case Kind::TypeWithDetachedOrTree:
      return "Using --fstype and --detached/--tree forbidden";
    case Kind::SharingGroupNotExclusive:
      return "Setting sharing group can only be done exclusively";
    case Kind::NoModeRequested:
      return "Please explicitly request either moving or detached mounts";
    case Kind::OpenTarget:
      return "openat";
    case Kind::FsOpen:
      return "fsopen";
    case Kind::OptionWithoutValue:
      return "Invalid mount option format key without a value specified";
    case Kind::OpenUserNamespace:
      return fmt::format("Failed to open user namespace {}", detail);
    case Kind::FsConfig:
      return "fsconfig";
    case Kind::Create:
      // The detail is a prefix here and must bring its own separator: "EXPERIMENTAL exclusive: "
      // gives "EXPERIMENTAL exclusive: fsconfig", and an empty one gives "fsconfig".
      return fmt::format("{}fsconfig", detail);
    case Kind::FsMount:
      return "fsmount";
    case Kind::OpenTree:
      return "open_tree";
    case Kind::MountSetattr:
      return "mount_setattr";
    case Kind::MoveMount:
      return "move_mount";
  }
  return "unknown error";
}

// These numbers are constants that do not follow the source when it moves. The command line tests
// compare several of them, such as 444 and 455.
int MountError::line() const {
  switch (kind) {
    case Kind::Usage:
      return 0;
    case Kind::DuplicateOptions:
      return 410;
    case Kind::ArgumentCountWithoutType:
      return 444;
    case Kind::ArgumentCountWithType:
      return 446;
    case Kind::OptionsWithoutType:
      return 449;
    case Kind::ExclusiveWithoutType:
      return 452;
    case Kind::TypeWithDetachedOrTree:
      return 455;
    case Kind::SharingGroupNotExclusive:
      return 460;
    case Kind::NoModeRequested:
      return 464;
    case Kind::OpenTarget:
      return 474;
    case Kind::FsOpen:
      return 487;
    case Kind::OptionWithoutValue:
      return 502;
    case Kind::OpenUserNamespace:
      return 510;
    case Kind::FsConfig:
      return 522;
    case Kind::Create:
      return 533;
    case Kind::FsMount:
      return 537;
    case Kind::OpenTree:
      return 541;
    case Kind::MountSetattr:
      return 547;
    case Kind::MoveMount:
      return 554;
  }
  return 0;
}

std::string error_line(int errnum, int line, std::string_view function, std::string_view message) {
  std::string text = fmt::format("{} | mntshift: {}: {}: ", std::strerror(errnum), line, function);
  // Appended by length, so a zero byte inside a kernel message does not cut the line short.
  text.append(message);
  text.push_back('\n');
  return text;
}

std::string error_line(const MountError& error) {
  return error_line(error.errnum, error.line(), "main", error.message());
}

}  // namespace mntshift
