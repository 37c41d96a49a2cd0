#include "support/digest.hpp"

#include <gtest/gtest.h>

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

}  // namespace
