#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mntshift::kernel {

// fsconfig commands and flags as the kernel defines them.
inline constexpr unsigned kFsconfigSetFlag = 0;
inline constexpr unsigned kFsconfigSetString = 1;
inline constexpr unsigned kFsconfigSetFd = 5;
inline constexpr unsigned kFsconfigCmdCreate = 6;
inline constexpr unsigned kFsconfigCmdCreateExcl = 8;
inline constexpr unsigned kFsopenCloexec = 0x1;
inline constexpr unsigned kFsmountCloexec = 0x1;

// The kernel's `struct mount_attr`: four unsigned 64-bit fields, 32 bytes on every architecture.
struct MountAttr {
  std::uint64_t attr_set = 0;
  std::uint64_t attr_clr = 0;
  std::uint64_t propagation = 0;
  std::uint64_t userns_fd = 0;
};
static_assert(sizeof(MountAttr) == 32);

// The mount system calls through the raw system-call interface. Each returns a descriptor or 0 on
// success and -1 with errno set on failure.
int fsopen(const char* fs_name, unsigned flags);
int fsconfig(int fd, unsigned cmd, const char* key, const void* value, int aux);
int fsmount(int fd, unsigned flags, unsigned attr_flags);
int open_tree(int dirfd, const char* path, unsigned flags);
int mount_setattr(int dirfd, const char* path, unsigned flags, MountAttr* attr, std::size_t size);
int move_mount(int from_dirfd, const char* from_path, int to_dirfd, const char* to_path,
               unsigned flags);

// The most a kernel message read takes.
inline constexpr std::size_t kMessageLimit = 4096;

// Reads one message from a file-system context descriptor: at most kMessageLimit bytes, exactly
// the bytes read, or "EMPTY" when the read yields nothing or fails. errno is left as it was.
std::string read_kernel_message(int fd);

}  // namespace mntshift::kernel
