#include "mntshift/kernel.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace mntshift::kernel {
namespace {

TEST(KernelMessage, TakesAtMostOneBufferAndKeepsErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string long_message(5000, 'k');
  ASSERT_EQ(::write(fds[1], long_message.data(), long_message.size()),
            static_cast<ssize_t>(long_message.size()));
  errno = EINVAL;
  EXPECT_EQ(read_kernel_message(fds[0]), std::string(kMessageLimit, 'k'));
  EXPECT_EQ(errno, EINVAL);

  // Exactly the bytes read, embedded zero bytes included, with nothing after them.
  const std::string with_zero("e x: a\0b", 8);
  ASSERT_EQ(::write(fds[1], with_zero.data(), with_zero.size()), 8);
  ::close(fds[1]);
  std::string rest = read_kernel_message(fds[0]);
  EXPECT_EQ(rest, std::string(5000 - kMessageLimit, 'k') + with_zero);

  // End of input and a failed read both give "EMPTY" and leave errno alone.
  errno = EPERM;
  EXPECT_EQ(read_kernel_message(fds[0]), "EMPTY");
  EXPECT_EQ(errno, EPERM);
  ::close(fds[0]);
  EXPECT_EQ(read_kernel_message(fds[0]), "EMPTY");
  EXPECT_EQ(errno, EPERM);
}

}  // namespace
}  // namespace mntshift::kernel
