/*
 * Parses the command line, checks the rules and places the mount, stopping with status 1 at the
 * first step that fails. The check must come before place_mount, which takes the last operand
 * without testing that there is one.
 */
#include <cerrno>
#include <cstdio>
#include <string>

#include "mntshift/error.hpp"
#include "mntshift/mount.hpp"
#include "mntshift/options.hpp"

namespace {

int report(const mntshift::MountError& error) {
  // Pushes buffered progress lines out before the error line is written.
  std::fflush(stdout);
  errno = error.errnum;
  std::string line = mntshift::error_line(error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  auto options = mntshift::parse_command_line(argc, argv, stderr);
  if (!options) {
    if (options.error().kind == mntshift::MountError::Kind::Usage) {
      errno = EINVAL;
      std::fwrite(mntshift::usage_text().data(), 1, mntshift::usage_text().size(), stdout);
      return 1;
    }
    return report(options.error());
  }
  if (auto checked = mntshift::check_rules(*options); !checked) return report(checked.error());
  if (auto placed = mntshift::place_mount(*options, stdout, stderr); !placed) {
    return report(placed.error());
  }
  return 0;
}
