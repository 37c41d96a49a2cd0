#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using support::files::AtomicFile;
using support::files::read_file;
using support::files::write_file_atomic;
using support::testing::TempDir;

namespace {

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path / "a", "old content"));
  ASSERT_TRUE(write_file_atomic(dir.path / "a", "new"));
  EXPECT_EQ(*read_file(dir.path / "a"), "new");
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(AtomicFile, AbandonedWriteKeepsOldFile) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path / "a", "old"));
  {
    auto f = AtomicFile::create(dir.path / "a");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("partial"));
  }  // never committed
  EXPECT_EQ(*read_file(dir.path / "a"), "old");
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(AtomicFile, MissingDirectoryFails) {
  TempDir dir;
  auto r = write_file_atomic(dir.path / "no" / "a", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
}

TEST(ReadFile, MissingAndDirectory) {
  TempDir dir;
  EXPECT_EQ(read_file(dir.path / "none").error().code, ENOENT);
  EXPECT_EQ(read_file(dir.path).error().code, EISDIR);
}

}  // namespace

namespace {

// A file larger than the address space of a 32-bit process is refused whole, never read short.
TEST(ReadFile, LargerThanAddressSpaceIsRefused) {
  if (sizeof(std::size_t) > 4) GTEST_SKIP() << "only a 32-bit build cannot hold a 5 GiB file";
  TempDir dir;
  auto path = dir.path / "sparse";
  ASSERT_TRUE(write_file_atomic(path, "x"));
  std::filesystem::resize_file(path, std::uint64_t{5} << 30);  // sparse: takes no disk space
  auto r = read_file(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EFBIG);
}

}  // namespace
