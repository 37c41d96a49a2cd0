/*
 * Passes the mount calls straight to syscall() and narrows its long result to int, leaving errno
 * for the caller to read. The one helper with logic of its own fetches the kernel's explanation
 * after a refused call.
 */
#include "mntshift/kernel.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace mntshift::kernel {

int fsopen(const char* fs_name, unsigned flags) {
  return static_cast<int>(::syscall(SYS_fsopen, fs_name, flags));
}

int fsconfig(int fd, unsigned cmd, const char* key, const void* value, int aux) {
  return static_cast<int>(::syscall(SYS_fsconfig, fd, cmd, key, value, aux));
}

int fsmount(int fd, unsigned flags, unsigned attr_flags) {
  return static_cast<int>(::syscall(SYS_fsmount, fd, flags, attr_flags));
}

int open_tree(int dirfd, const char* path, unsigned flags) {
  return static_cast<int>(::syscall(SYS_open_tree, dirfd, path, flags));
}

int mount_setattr(int dirfd, const char* path, unsigned flags, MountAttr* attr, std::size_t size) {
  return static_cast<int>(::syscall(SYS_mount_setattr, dirfd, path, flags, attr, size));
}

int move_mount(int from_dirfd, const char* from_path, int to_dirfd, const char* to_path,
               unsigned flags) {
  return static_cast<int>(
      ::syscall(SYS_move_mount, from_dirfd, from_path, to_dirfd, to_path, flags));
}

std::string read_kernel_message(int fd) {
  // The read may set errno itself, for example when no message is waiting, and that would hide the
  // error the caller is about to report.
  const int saved = errno;
  std::string buffer(kMessageLimit, '\0');
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  errno = saved;
  if (n <= 0) return "EMPTY";
  // Cuts off the unused zero bytes, so a 20-byte message gives a string of length 20.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace mntshift::kernel
