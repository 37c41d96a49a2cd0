/*
 * Checks that reading a whole package archive gives back its manifest, reference files and blobs,
 * with a digest of the archive file on request. One test writes a package from the shared parts
 * and compares the result with those same parts. The other joins raw tar entries by hand to set
 * odd names and contents, then tries inputs that must fail, comparing exact messages. Both work in
 * a temporary directory held by the test class.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "support/testing/temp_dir.hpp"
#include "zorvane-core/package/archive.hpp"

namespace {

namespace fs = std::filesystem;
using zorvane_core::package::archive::Blobs;
using zorvane_core::package::archive::FileDigest;
using zorvane_core::package::archive::read_package_full;
using zorvane_core::package::archive::RefFiles;

using package_test::tar_entry;

class FullRead : public ::testing::Test {
 protected:
  // Must stay above dir_, which is initialized from it: members are initialized in declaration
  // order.
  support::testing::TempDir temp_{"zv-full-read"};
  const fs::path dir_ = temp_.path;
};

TEST_F(FullRead, GivesManifestReferenceFilesAndBlobs) {
  package_test::PackageParts parts;
  // Dropping the seven characters of "sha256:" leaves the bare hex that keys the blob map.
  const std::string hex = parts.blob("native code").substr(7);
  parts.blob("SKILL text");
  const fs::path path = dir_ / "demo.zvpkg";
  parts.write(path);

  auto read = read_package_full(path, FileDigest::Compute);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->manifest, parts.manifest);
  EXPECT_EQ(read->ref_files, parts.refs);
  EXPECT_EQ(read->blobs, parts.blobs);
  EXPECT_EQ(read->blobs.at(hex), "native code");
  EXPECT_EQ(read->file_digest, package_test::digest_of(package_test::read_all(path)));

  // Without the second argument the read still succeeds, but the digest stays empty.
  auto without = read_package_full(path);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->file_digest, "");
}

TEST_F(FullRead, KeepsEmptyNamesAndReadsOnlyRegularFiles) {
  // Keys are what follows the prefix, so "refs/" gives "" and "refs/sub/x.json" gives
  // "sub/x.json". Type '2' is a symbolic link and is skipped. Blob "abc" is kept although its
  // content does not hash to that name. The 1024 zero bytes are the two empty blocks that end a
  // tar archive.
  const std::string archive =
      tar_entry("package.json",
                zvsdk_package::model::write_manifest(package_test::PackageParts().manifest)) +
      tar_entry("refs/", "empty name") + tar_entry("refs/sub/x.json", "nested") +
      tar_entry("blobs/sha256/", "empty key") + tar_entry("blobs/sha256/l", "", '2') +
      tar_entry("blobs/sha256/abc", "not its digest") + std::string(1024, '\0');
  const fs::path path = dir_ / "odd.zvpkg";
  ASSERT_TRUE(support::files::write_file_atomic(path, archive).has_value());
  auto read = read_package_full(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->ref_files, (RefFiles{{"", "empty name"}, {"sub/x.json", "nested"}}));
  EXPECT_EQ(read->blobs, (Blobs{{"", "empty key"}, {"abc", "not its digest"}}));

  // A FIFO is refused at once instead of being waited on; a missing file is a system error.
  const fs::path fifo = dir_ / "fifo.zvpkg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = read_package_full(fifo);
  ASSERT_FALSE(from_fifo.has_value());
  EXPECT_EQ(from_fifo.error().message(), "io error: not a regular file");
  auto missing = read_package_full(dir_ / "missing.zvpkg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory");

  // Entry names are matched as written: "./package.json" does not count as "package.json", so the
  // manifest is reported missing.
  const fs::path no_manifest = dir_ / "no-manifest.zvpkg";
  ASSERT_TRUE(support::files::write_file_atomic(no_manifest, tar_entry("./package.json", "{}") +
                                                                 tar_entry("refs/a", "a") +
                                                                 std::string(1024, '\0'))
                  .has_value());
  auto unread = read_package_full(no_manifest);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().message(), "missing package.json in archive");
}

}  // namespace
