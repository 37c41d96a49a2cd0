/*
 * Reads the command line into an Options value and then judges it. parse_command_line only records
 * what was asked and prints a notice for each option as it is met, so notices appear even when the
 * combination is refused later. check_rules looks at the finished value, touches nothing outside
 * it and returns the first rule broken. It has to run on the result of the parser before a mount
 * is placed, since the operand count is tested nowhere else.
 */
#include "mntshift/options.hpp"

#include <getopt.h>

#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "mntshift/option_string.hpp"
#include "mntshift/output.hpp"

namespace mntshift {

namespace {

// Values for the options that have no short form.
enum LongOnly : int { kDelegate = 0x100, kReadOnly = 0x101 };

// With a null flag pointer the reader returns the last column, so a long option and its letter
// reach the same case. The long-only values start at 0x100, above any character code, and cannot
// collide with a letter. The row of zeros ends the table.
const struct option kLongOptions[] = {
    {"filesystem", required_argument, nullptr, 'f'},
    {"options", required_argument, nullptr, 'o'},
    {"beneath", no_argument, nullptr, 'b'},
    {"delegate", optional_argument, nullptr, kDelegate},
    {"detached", no_argument, nullptr, 'd'},
    {"exclusive", no_argument, nullptr, 'e'},
    {"move", no_argument, nullptr, 'm'},
    {"peer-group", no_argument, nullptr, 'p'},
    {"read-only", no_argument, nullptr, kReadOnly},
    {"tree", no_argument, nullptr, 't'},
    {nullptr, 0, nullptr, 0},
};

// A colon marks a letter that needs an argument. There is no leading "+", so the GNU reader also
// accepts options placed after operands.
constexpr const char* kShortOptions = "bdemptf:o:";

}  // namespace

std::expected<Options, MountError> parse_command_line(int argc, char* argv[], std::FILE* notices) {
  Options options;
  optind = 0;  // full re-initialisation of the reader
  for (;;) {
    int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'f':
        // A repeated option overwrites the earlier value, so the last one counts, although each
        // prints its notice.
        options.filesystem = optarg;
        print_to(notices, "Requesting filesystem type {}\n", optarg);
        break;
      case 'o':
        try {
          options.mount_options = std::string(optarg);
        } catch (const std::bad_alloc&) {
          // The string is named as the notice would show it: credentials hidden.
          return std::unexpected(
              MountError{MountError::Kind::DuplicateOptions, ENOMEM, redact_option_string(optarg)});
        }
        print_to(notices, "Mount options requested: {}\n", redact_option_string(optarg));
        break;
      case 'b':
        options.move_flags |= kMoveMountBeneath;
        print_to(notices, "Mounting beneath top mount\n");
        break;
      case 'd':
        options.tree_flags |= kOpenTreeClone;
        print_to(notices, "Creating anonymous mount\n");
        break;
      case 'e':
        options.exclusive = true;
        print_to(notices, "Request exclusive superblock creation\n");
        break;
      case 'm':
        options.move = true;
        print_to(notices, "Moving mount\n");
        break;
      case 'p':
        options.move_flags |= kMoveMountSetGroup;
        print_to(notices, "Setting peer group\n");
        break;
      case kReadOnly:
        options.read_only = true;
        print_to(notices, "Creating read-only mount\n");
        break;
      case 't':
        options.tree_flags |= kAtRecursive;
        print_to(notices, "Using entire mount tree\n");
        break;
      default:  // '?', and --delegate, which is not offered on the command line
        return std::unexpected(MountError{MountError::Kind::Usage, EINVAL, {}});
    }
  }
  // By now the reader has moved the operands to the end of argv. For "mntshift /a /b -b -p" the
  // order is "-b -p /a /b" and optind is 3, so /a and /b are collected.
  for (int i = optind; i < argc; ++i) options.operands.emplace_back(argv[i]);
  return options;
}

std::expected<void, MountError> check_rules(const Options& o) {
  using Kind = MountError::Kind;
  // Broken rules carry errnum 0, as no system call has failed.
  auto fail = [](Kind kind, std::string detail = {}) {
    return std::unexpected(MountError{kind, 0, std::move(detail)});
  };
  const bool typed = o.filesystem.has_value();
  const std::size_t count = o.operands.size();
  const bool peer = (o.move_flags & kMoveMountSetGroup) != 0;
  const bool beneath = (o.move_flags & kMoveMountBeneath) != 0;
  const bool detached = (o.tree_flags & kOpenTreeClone) != 0;
  const bool tree = (o.tree_flags & kAtRecursive) != 0;

  // The counts come first, so a wrong number of operands hides any other broken rule.
  if (!typed && count != 2) return fail(Kind::ArgumentCountWithoutType, fmt::format("{}", count));
  if (typed && count != 1) return fail(Kind::ArgumentCountWithType, fmt::format("{}", count));
  if (o.mount_options && !typed) return fail(Kind::OptionsWithoutType);
  if (!o.mount_options && o.exclusive && !typed) return fail(Kind::ExclusiveWithoutType);
  if (!typed) {
    // Without a type, --peer-group counts as a mode of its own and may be joined by --move, but
    // not by --beneath or --detached.
    if (peer && (beneath || detached)) return fail(Kind::SharingGroupNotExclusive);
    // --beneath, --tree and --read-only only modify a mode, so "-t -b /a /b" is still refused.
    if (!peer && !o.move && !detached) return fail(Kind::NoModeRequested);
  } else {
    // Tested before the sharing group rule: "-f tmpfs -p -d /a" reports this one.
    if (detached || tree) return fail(Kind::TypeWithDetachedOrTree);
    if (peer && beneath) return fail(Kind::SharingGroupNotExclusive);
  }
  return {};
}

// The tests hold their own copy of this text, so a change here has to be made there too.
std::string_view usage_text() {
  return "--beneath/-b\tmounting beneath top mount\n"
         "--delegate/-q\tdelegate superblock to user namespace\n"
         "--detached/-d\tcreating anonymous mount\n"
         "--exclusive/-e\tfail if matching superblock already exists\n"
         "--filesystem/-f\tfilesytem type\n"
         "--move/-m\tmoving attached mount\n"
         "--options/-o\tmount options\n"
         "--peer-group/-p\tsetting peer group\n"
         "--tree/-t\tusing entire mount tree\n";
}

}  // namespace mntshift
