// Install reads the archive in one pass, its blobs going into the staging folder as they are
// read: the order of its failures, the entries that replace earlier ones, the blob files it
// hands on, and archives larger than a 32-bit process could hold.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"
#include "zorvane-core/package/install.hpp"
#include "zvsdk-package/content.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = zvsdk_package::model;
using package_test::digest_of;
using package_test::PackageParts;
using package_test::read_all;
using package_test::tar_entry;
using zorvane_core::package::install::install_package;

// The digest of a file, its holes hashed without being read.
std::string digest_of_file(const fs::path& path) {
  support::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return "<unreadable>";
  support::digest::Sha256 hash;
  std::vector<char> buffer(1 << 16);
  if (!support::digest::hash_file(fd.get(), st, hash, buffer)) return "<unreadable>";
  return std::string(support::digest::kPrefix) + hash.finish_hex();
}

class StreamedInstall : public ::testing::Test {
 protected:
  std::string install_message() const {
    auto record = install_package(archive_, inventory_, store_);
    return record ? "<installed>" : record.error().message();
  }

  // Nothing of the package in the store, no inventory: what a failed install leaves.
  void expect_nothing_left(const std::string& what) const {
    if (fs::exists(store_)) {
      for (const auto& entry : fs::recursive_directory_iterator(store_)) {
        EXPECT_TRUE(entry.is_directory() && fs::is_empty(entry.path()))
            << what << ": " << entry.path();
      }
    }
    EXPECT_FALSE(fs::exists(inventory_)) << what;
  }

  support::testing::TempDir temp_{"zv-install-stream"};
  const fs::path dir_ = temp_.path;
  const fs::path archive_ = dir_ / "demo.zvpkg";
  const fs::path inventory_ = dir_ / "inventory.json";
  const fs::path store_ = dir_ / "store";
  const fs::path folder_ = store_ / "ob.ai.module.demo" / "1.0.0";
};

// Each fault is met where the steps meet it, though the archive is read whole first: a damaged
// header late in the file beats a bad manifest, a bad manifest beats a blob that does not match.
TEST_F(StreamedInstall, FailuresComeInTheOrderOfTheSteps) {
  std::string damaged = tar_entry("signatures/late", "late");
  damaged[0] = 'X';  // its checksum no longer matches
  const std::string wrong = digest_of("declared");
  struct Case {
    const char* what;
    std::function<void(PackageParts&)> change;
    std::string extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"damaged header after a bad manifest and a bad blob",
       [&](PackageParts& p) {
         p.manifest.package.version = "";
         p.blobs[wrong.substr(7)] = "other";
         p.skill_assets({{"s", {{"SKILL.md", wrong, 1, ""}}}});
       },
       damaged, "failed to read package: io error: header checksum mismatch in the block at "},
      {"bad manifest before a bad blob",
       [&](PackageParts& p) {
         p.manifest.package.version = "";
         p.blobs[wrong.substr(7)] = "other";
         p.skill_assets({{"s", {{"SKILL.md", wrong, 1, ""}}}});
       },
       "", "package validation failed: package version must not be empty"},
      {"bad blob",
       [&](PackageParts& p) {
         p.blobs[wrong.substr(7)] = "other";
         p.skill_assets({{"s", {{"SKILL.md", wrong, 1, ""}}}});
       },
       "",
       fmt::format("blob digest mismatch for s/SKILL.md: expected {}, got {}", wrong,
                   digest_of("other"))},
  };
  for (const Case& c : cases) {
    fs::remove_all(store_);
    PackageParts parts;
    c.change(parts);
    parts.write_with(archive_, c.extra);
    const std::string got = install_message();
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.what << ": " << got;
    expect_nothing_left(c.what);
  }
}

// Later entries replace earlier ones whatever the order of the entries: package.json, a
// reference file and a blob each given twice, blobs and references before the manifest.
TEST_F(StreamedInstall, LaterEntriesReplaceEarlierOnes) {
  PackageParts parts;
  const std::string text = "second text";
  const std::string digest = digest_of(text);
  parts.skill_assets({{"s", {{"SKILL.md", digest, text.size(), ""}}}});
  PackageParts bad;
  bad.manifest.package.version = "";
  const std::string archive =
      tar_entry("blobs/sha256/" + digest.substr(7), "first text") +
      tar_entry("package.json", model::write_manifest(bad.manifest)) +
      tar_entry("refs/nix.json", "{") + tar_entry("blobs/sha256/" + digest.substr(7), text) +
      [&] {
        std::string refs;
        for (const auto& [name, bytes] : parts.refs) refs += tar_entry("refs/" + name, bytes);
        return refs;
      }() +
      tar_entry("package.json", model::write_manifest(parts.manifest)) + std::string(1024, '\0');
  ASSERT_TRUE(support::files::write_file_atomic(archive_, archive).has_value());
  ASSERT_EQ(install_message(), "<installed>");
  EXPECT_EQ(read_all(folder_ / "skills" / "s" / "SKILL.md"), text);
  EXPECT_EQ(read_all(folder_ / "refs" / "nix.json"), parts.refs.at("nix.json"));
  EXPECT_EQ(read_all(folder_ / "package.json"), model::write_manifest(parts.manifest));
}

// One blob named by the binary and by two skill files gives three files of their own, none
// sharing another's data, with their own modes; no file of the read is left over.
TEST_F(StreamedInstall, EachNameGetsAFileOfItsOwn) {
  PackageParts parts;
  const std::string bytes = std::string("\x7f", 1) + "ELF shared";
  const std::string digest = parts.blob(bytes);
  parts.blob("never named");
  parts.native_binaries({{"tool", digest, bytes.size(), "x86", "linux", ""}});
  parts.skill_assets(
      {{"a", {{"one", digest, bytes.size(), ""}, {"two", digest, bytes.size(), ""}}}});
  parts.write(archive_);
  ASSERT_EQ(install_message(), "<installed>");
  std::vector<std::pair<fs::path, mode_t>> files = {{folder_ / "bin" / "tool", 0755},
                                                    {folder_ / "skills" / "a" / "one", 0},
                                                    {folder_ / "skills" / "a" / "two", 0}};
  std::vector<ino_t> inodes;
  for (const auto& [path, mode] : files) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_nlink, 1u) << path;
    if (mode != 0) {
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
    EXPECT_EQ(read_all(path), bytes) << path;
    inodes.push_back(st.st_ino);
  }
  EXPECT_NE(inodes[0], inodes[1]);
  EXPECT_NE(inodes[1], inodes[2]);
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    top.push_back(entry.path().filename().string());
  }
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"bin", "package.json", "refs", "skills"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(store_), fs::directory_iterator()), 1);
}

// A name given twice holds the later entry's blob, and the blob it held first is still whole
// for the names after it.
TEST_F(StreamedInstall, AReplacedFileLeavesItsBlobWhole) {
  PackageParts parts;
  const std::string a = "content a", b = std::string("\x7f", 1) + "ELF content b";
  const std::string da = parts.blob(a), db = parts.blob(b);
  parts.native_binaries({{"tool", db, b.size(), "x86", "linux", ""}});
  parts.skill_assets(
      {{"s", {{"x", da, a.size(), ""}, {"x", db, b.size(), ""}, {"y", da, a.size(), ""}}}});
  parts.write(archive_);
  ASSERT_EQ(install_message(), "<installed>");
  EXPECT_EQ(read_all(folder_ / "skills" / "s" / "x"), b);
  EXPECT_EQ(read_all(folder_ / "skills" / "s" / "y"), a);
  EXPECT_EQ(read_all(folder_ / "bin" / "tool"), b);
}

// Where the blobs cannot be written, or the staging folder cannot be made, the archive is still
// read and checked: a package fault comes first, and the write failure where writing begins.
TEST_F(StreamedInstall, WriteFailuresWaitForTheirStep) {
  PackageParts parts;
  const std::string big(200000, 'b');
  parts.skill_assets({{"s", {{"big.bin", parts.blob(big), big.size(), ""}}}});
  PackageParts invalid = parts;
  invalid.manifest.package.version = "";

  // A store root below a file cannot be made.
  ASSERT_TRUE(support::files::write_file_atomic(dir_ / "file", "x").has_value());
  const fs::path blocked = dir_ / "file" / "store";
  invalid.write(archive_);
  auto failed = install_package(archive_, inventory_, blocked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "package validation failed: package version must not be empty");
  parts.write(archive_);
  failed = install_package(archive_, inventory_, blocked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "io error: Not a directory");

  // Blob files that may not grow past 64 KiB.
  struct FileSizeLimit {
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      previous = std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = old;
      small.rlim_cur = 1 << 16;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, previous);
    }
    struct rlimit old {};
    void (*previous)(int) = nullptr;
  };
  for (const PackageParts* written : {&invalid, &parts}) {
    written->write(archive_);
    const std::string message = [&] {
      const FileSizeLimit limit;
      return install_message();
    }();
    EXPECT_EQ(message, written == &invalid
                           ? "package validation failed: package version must not be empty"
                           : "io error: File too large");
    expect_nothing_left(message);
  }
}

// The delivered 32-bit build installs a package whose skill files add up to more than 4 GiB,
// one of them larger than that itself (sparse, so that the test stays quick): the installed
// files have the digests the archive declares.
TEST_F(StreamedInstall, InstallsMoreThanFourGibibytes) {
  if constexpr (sizeof(void*) > 4) {
    GTEST_SKIP() << "the limit was that of a 32-bit process";
  } else {
    const std::uint64_t huge = (std::uint64_t{4} << 30) + 4099;
    const fs::path source = dir_ / "huge.bin";
    {
      support::files::Fd fd(::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
      ASSERT_EQ(::pwrite(fd.get(), "middle", 6, off_t{3} << 30), 6);
      ASSERT_EQ(::pwrite(fd.get(), "tail", 4, static_cast<off_t>(huge - 4)), 4);
    }
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    const std::string digest = digest_of_file(source);

    PackageParts parts;
    const std::string small = parts.blob("# Huge\n");
    parts.skill_assets({{"big", {{"SKILL.md", small, 7, ""}, {"huge.bin", digest, huge, ""}}}});
    zvsdk_package::archive::BlobSources blobs;
    for (const auto& [key, bytes] : parts.blobs) blobs.emplace(key, bytes);
    blobs.emplace(digest.substr(7),
                  zvsdk_package::content::FileSource{source.string(),
                                                     zvsdk_package::content::FileIdentity::of(st)});
    auto written = zvsdk_package::archive::write_package_with_blobs(parts.manifest, parts.refs,
                                                                    blobs, archive_);
    ASSERT_TRUE(written) << written.error().message();

    ASSERT_EQ(install_message(), "<installed>");
    const fs::path installed = folder_ / "skills" / "big" / "huge.bin";
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), huge);
    EXPECT_EQ(digest_of_file(installed), digest);
    EXPECT_EQ(read_all(folder_ / "skills" / "big" / "SKILL.md"), "# Huge\n");
  }
}

}  // namespace
