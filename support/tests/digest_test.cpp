#include "support/digest.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

using support::digest::sha256_digest;

TEST(Digest, KnownValues) {
  EXPECT_EQ(sha256_digest(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_digest("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, FileMatchesBytes) {
  support::testing::TempDir temp("zv-digest");
  const auto& dir = temp.path;
  std::string data(3 << 20, 'x');  // more than one read block
  ASSERT_TRUE(support::files::write_file_atomic(dir / "f", data));
  auto d = support::digest::file_sha256_digest(dir / "f");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, sha256_digest(data));
}

TEST(Digest, OpenFileFromItsPositionInSmallBlocks) {
  support::testing::TempDir temp("zv-digest");
  std::string data(20000, 'y');  // several blocks of 8192 and a short one
  data += "tail";
  ASSERT_TRUE(support::files::write_file_atomic(temp.path / "f", data));
  support::files::Fd fd(::open((temp.path / "f").c_str(), O_RDONLY));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
  auto hex = support::digest::fd_sha256_hex(fd.get(), 8192);
  ASSERT_TRUE(hex);
  EXPECT_EQ("sha256:" + *hex, sha256_digest(data.substr(4)));

  support::files::Fd dir(::open(temp.path.c_str(), O_RDONLY | O_DIRECTORY));
  auto unreadable = support::digest::fd_sha256_hex(dir.get(), 8192);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, EISDIR);
}

TEST(Digest, ResetStartsOver) {
  support::digest::Sha256 h;
  h.update("abc");
  (void)h.finish();
  h.reset();
  h.update("ab");
  h.reset();
  h.update("abc");
  EXPECT_EQ("sha256:" + h.finish_hex(), sha256_digest("abc"));
}

}  // namespace
