/*
 * Builds or picks up one mount and attaches it at the target. The target is opened first; then a
 * descriptor for the mount comes either from a new file-system context, configured from the option
 * string, or from open_tree on the source. Both paths meet again at mount_setattr and move_mount,
 * which work on the two descriptors with empty paths. Each step returns at its first failure with
 * the errno of that call, so later steps can rely on valid descriptors.
 */
#include "mntshift/mount.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "mntshift/kernel.hpp"
#include "mntshift/option_string.hpp"
#include "mntshift/output.hpp"

namespace mntshift {

namespace {

using Kind = MountError::Kind;

// No open file: the kernel takes an absolute source path unchanged and refuses a relative one.
constexpr int kNoDirectory = -EBADF;
// O_PATH yields a descriptor that only marks a place in the tree, which is all move_mount needs.
// Together with O_NOFOLLOW, a target that is itself a symbolic link is opened as the link and not
// followed.
constexpr int kTargetFlags = O_PATH | O_NOFOLLOW;
constexpr int kUserNamespaceFlags = O_RDONLY | O_NOCTTY | O_CLOEXEC;

// The system error of the call that just failed, taken before anything else can change it.
MountError failed(Kind kind) {
  return MountError{kind, errno, {}};
}

// One fsconfig call. When the kernel refuses it, its message is logged and the call's errno is
// returned, unchanged by the read of the message or by the logging.
std::expected<void, int> do_fsconfig(int fd, unsigned cmd, const char* key, const char* value,
                                     int aux, std::FILE* err) {
  if (kernel::fsconfig(fd, cmd, key, value, aux) == 0) return {};
  // Must be taken before the message is read and written, since the returned value becomes the
  // errnum of the final error line.
  const int errnum = errno;
  std::string line = error_line(errnum, 303, "do_fsconfig", kernel::read_kernel_message(fd));
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
  errno = errnum;
  return std::unexpected(errnum);
}

// Sends the elements to the context in the order they are written and stops at the first failure,
// with the earlier ones already applied. For "size=1m,ro" it makes a set-string call with "size"
// and "1m", then a set-flag call with "ro". An empty text still counts as one element and leads to
// a flag call with an empty key.
std::expected<void, MountError> apply_option_string(int fs_fd, const std::string& fs_type,
                                                    const std::string& text, std::FILE* out,
                                                    std::FILE* err) {
  for (const std::string& element : split_option_string(text)) {
    OptionElement option = parse_option_element(element);
    std::expected<void, int> applied;
    if (option.value) {
      // "size=" has a value that is present but empty and is refused here, while "size" has none
      // and is sent as a flag. No system call failed, hence errnum 0.
      if (option.value->empty())
        return std::unexpected(MountError{Kind::OptionWithoutValue, 0, {}});
      // The value is a path to a user namespace, and the kernel gets the opened descriptor through
      // aux instead of a string. A bare "delegate" without "=" does not come here and goes out as
      // a flag.
      if (option.key == "delegate") {
        int ns_fd = ::open(option.value->c_str(), kUserNamespaceFlags);
        if (ns_fd < 0) {
          // Saved before the path is copied into the error, because that copy may allocate memory
          // and change errno.
          const int errnum = errno;
          return std::unexpected(MountError{Kind::OpenUserNamespace, errnum, *option.value});
        }
        print_to(out, "EXPERIMENTAL: Delegating filesystems {} to user namespace {}\n", fs_type,
                 ns_fd);
        applied = do_fsconfig(fs_fd, kernel::kFsconfigSetFd, "delegate", nullptr, ns_fd, err);
      } else {
        // Only the printed value is masked; the call below passes the real one.
        print_to(out, "Setting key({}) with val({})\n", option.key,
                 shown_value(option.key, *option.value));
        applied = do_fsconfig(fs_fd, kernel::kFsconfigSetString, option.key.c_str(),
                              option.value->c_str(), 0, err);
      }
    } else {
      print_to(out, "Setting key({}) with val({})\n", option.key, "(empty)");
      applied = do_fsconfig(fs_fd, kernel::kFsconfigSetFlag, option.key.c_str(), nullptr, 0, err);
    }
    if (!applied) return std::unexpected(MountError{Kind::FsConfig, applied.error(), {}});
  }
  return {};
}

// fsopen, the option string, the create command and fsmount: the new mount's descriptor.
std::expected<int, MountError> create_mount(const Options& o, std::FILE* out, std::FILE* err) {
  const std::string& fs_type = *o.filesystem;
  int fs_fd = kernel::fsopen(fs_type.c_str(), kernel::kFsopenCloexec);
  if (fs_fd < 0) return std::unexpected(failed(Kind::FsOpen));

  if (o.mount_options) {
    auto applied = apply_option_string(fs_fd, fs_type, *o.mount_options, out, err);
    if (!applied) return std::unexpected(applied.error());
  }

  // The exclusive command makes the kernel refuse to reuse an existing superblock, where the plain
  // one may share it.
  const unsigned create = o.exclusive ? kernel::kFsconfigCmdCreateExcl : kernel::kFsconfigCmdCreate;
  auto created = do_fsconfig(fs_fd, create, nullptr, nullptr, 0, err);
  if (!created) {
    return std::unexpected(
        MountError{Kind::Create, created.error(), o.exclusive ? "EXPERIMENTAL exclusive: " : ""});
  }

  // A new mount becomes read-only here, so place_mount leaves its attributes empty for this path.
  int mnt_fd = kernel::fsmount(fs_fd, kernel::kFsmountCloexec, o.read_only ? kMountAttrRdonly : 0);
  if (mnt_fd < 0) return std::unexpected(failed(Kind::FsMount));
  return mnt_fd;
}

}  // namespace

// Expects options that check_rules has accepted: two operands without a filesystem type, exactly
// one with it. back() would be undefined on an empty list.
std::expected<void, MountError> place_mount(const Options& o, std::FILE* out, std::FILE* err) {
  const std::string& target = o.operands.back();
  if (o.filesystem) {
    print_to(out, "Attaching mount at {}\n", target);
  } else {
    print_to(out, "Attaching mount {} -> {}\n", o.operands.front(), target);
  }

  // Opened before any mount exists, so a bad target path fails without a file system having been
  // created.
  int target_fd = ::open(target.c_str(), kTargetFlags);
  if (target_fd < 0) return std::unexpected(failed(Kind::OpenTarget));

  const bool recursive = (o.tree_flags & kAtRecursive) != 0;
  if (o.tree_flags & kOpenTreeClone) {
    print_to(out, "Creating {} detached mount\n", recursive ? "recursive" : "single");
  } else {
    print_to(out, "Moving {} attached mount\n", recursive ? "recursive" : "single");
  }

  kernel::MountAttr attr;
  int mnt_fd = -1;
  if (o.filesystem) {
    auto created = create_mount(o, out, err);
    if (!created) return std::unexpected(created.error());
    mnt_fd = *created;
  } else {
    // tree_flags goes in whole. A plain move passes just the close-on-exec bit 0x80000; a
    // recursive detached copy passes 0x80000 | 0x8000 | 0x1 = 0x88001.
    mnt_fd = kernel::open_tree(kNoDirectory, o.operands.front().c_str(), o.tree_flags);
    if (mnt_fd < 0) return std::unexpected(failed(Kind::OpenTree));
    if (o.read_only) attr.attr_set = kMountAttrRdonly;
  }

  // A whole tree gets its attributes on every mount in it, not only on its top mount.
  const unsigned setattr_flags = kAtEmptyPath | (recursive ? kAtRecursive : 0);
  // The empty path with kAtEmptyPath applies the change to mnt_fd itself. When attr is all zeros
  // the call asks for no change.
  if (kernel::mount_setattr(mnt_fd, "", setattr_flags, &attr, sizeof attr) != 0) {
    return std::unexpected(failed(Kind::MountSetattr));
  }

  // Both empty-path bits are needed because source and target are given as descriptors. With
  // --beneath the result is 0x4 | 0x40 | 0x200 = 0x244.
  const unsigned move_flags = kMoveMountFEmptyPath | kMoveMountTEmptyPath | o.move_flags;
  if (kernel::move_mount(mnt_fd, "", target_fd, "", move_flags) != 0) {
    return std::unexpected(failed(Kind::MoveMount));
  }
  return {};
}

}  // namespace mntshift
