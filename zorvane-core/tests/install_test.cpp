/*
 * Builds package archives in a scratch folder, installs and removes them for real, and compares
 * the files, modes, inventory records and error texts that result. A `PackageParts` value
 * describes the package, the fixture writes it to one archive path, and `install_package` unpacks
 * that into the store and records it in the inventory. `remove_package` then works from that
 * record back to the folder. Failures are checked by comparing folder listings and the inventory
 * text with what stood before. The archive path is written anew by each install, while the store
 * and inventory carry over from one install to the next within a test, so the order of steps
 * inside a test matters.
 */
#include "zorvane-core/package/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = zvsdk_package::model;
using package_test::PackageParts;
using package_test::read_all;
using package_test::tar_entry;
using zorvane_core::package::install::install_package;
using zorvane_core::package::install::InstallError;
using zorvane_core::package::install::remove_package;
using zorvane_core::package::inventory::InstalledPackageRecord;
using zorvane_core::package::inventory::ManifestSummary;
using zorvane_core::package::inventory::PackageInventory;

// The id of a default `PackageParts()`, whose version is 1.0.0; `folder_` and the expected
// messages below depend on both.
constexpr std::string_view kId = "ob.ai.module.demo";

// Sets the file-creation mask for one test.
class Umask {
 public:
  // `umask` sets the new mask and returns the former one in a single call, so the old value is
  // kept here for the destructor.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  // The mask belongs to the whole process, so without this the tests run later would create files
  // under this test's mask.
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Gives each test a fresh scratch folder with paths for one archive, one inventory and one store,
// of which only the scratch folder exists at the start. The listing and text helpers turn the
// state on disk into plain values, so that a test can take one before a call and compare it
// afterwards.
class Install : public ::testing::Test {
 protected:
  // Every entry below `root`, depth-first in name order: "dir/", "file 644 <bytes>" or
  // "link -> target".
  static std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // `symlink_status` looks at the link itself, so a dangling link at the root still counts as
    // present. A missing root gives an empty list, which lets callers loop over the tree of a
    // store that was never made.
    if (!fs::exists(fs::symlink_status(root))) return out;
    std::vector<fs::path> paths;
    // The iterator does not descend into linked folders by default, so a link counts as one entry
    // and its target's contents stay out of the list.
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
    // Paths compare element by element, so a folder is followed directly by what it holds: "a",
    // "a/x", "a-b". Sorted as plain strings, "a-b" would come before "a/x".
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
      const std::string rel = path.lexically_relative(root).string();
      // `lstat` rather than `stat`, or a link would be reported as the file or folder it leads to
      // and a followed link could not be told from a replaced one.
      struct stat st {};
      ::lstat(path.c_str(), &st);
      if (S_ISLNK(st.st_mode)) {
        out.push_back(fmt::format("{} -> {}", rel, fs::read_symlink(path).string()));
      } else if (S_ISDIR(st.st_mode)) {
        out.push_back(rel + "/");
      } else {
        // Masking with 07777 drops the file type bits but keeps set-id and sticky bits, so an
        // unexpected one would show. `{:o}` prints no leading zero: 0644 becomes "644".
        out.push_back(fmt::format("{} {:o} {}", rel, st.st_mode & 07777, read_all(path)));
      }
    }
    return out;
  }

  std::expected<InstalledPackageRecord, InstallError> install(
      const PackageParts& parts, std::optional<std::string_view> digest = std::nullopt) const {
    // Replaces the archive of any earlier install in the same test. After this call, reading
    // `archive_` gives the bytes of the latest package, which the digest tests use.
    parts.write(archive_);
    return install_package(archive_, inventory_, store_, digest);
  }

  std::string error_of(const std::expected<InstalledPackageRecord, InstallError>& result) const {
    // A success becomes text too, so an install that should have failed shows up as a plain
    // mismatch instead of reading an error that is not there.
    return result ? "<installed>" : result.error().message();
  }

  std::string inventory_text() const {
    // The marker keeps an inventory that was never written apart from one that was written with no
    // packages.
    return fs::exists(inventory_) ? read_all(inventory_) : "<none>";
  }

  // Members are initialised in the order they are declared, so the scratch folder must come before
  // the paths built from it.
  support::testing::TempDir temp_{"zv-install"};
  const fs::path dir_ = temp_.path;
  const fs::path archive_ = dir_ / "demo.zvpkg";
  // No test creates "state" before a successful install, so saving the inventory has to make its
  // parent folder as well.
  const fs::path inventory_ = dir_ / "state" / "inventory.json";
  const fs::path store_ = dir_ / "store";
  const fs::path folder_ = store_ / kId / "1.0.0";
};

TEST_F(Install, PackageWithoutBlobsGetsManifestAndReferenceFiles) {
  // With this mask a file created as 0666 ends as 0644, the "644" expected below, whatever mask
  // the test run was started with.
  const Umask mask(022);
  PackageParts parts;
  // One signature and no attestation, so that the two counts in the record differ and cannot be
  // mixed up unnoticed.
  parts.manifest.signatures = {{"ed25519", "k1", package_test::digest_of("s"), "signatures/s"}};
  const auto before = support::time::now();
  auto record = install(parts);
  ASSERT_TRUE(record.has_value()) << record.error().message();

  // Written in the order `tree` gives: "package.json" sorts before "refs", and the reference files
  // follow their folder.
  std::vector<std::string> expected = {"package.json 644 " + model::write_manifest(parts.manifest),
                                       "refs/"};
  for (const auto& [name, bytes] : parts.refs) {
    expected.push_back(fmt::format("refs/{} 644 {}", name, bytes));
  }
  EXPECT_EQ(tree(folder_), expected);
  // Nothing else in the store: no staging folder is left.
  EXPECT_EQ(tree(store_).front(), std::string(kId) + "/");
  // The two extra entries are the id's folder and the version's folder, which lie above
  // `folder_`'s contents. A leftover staging folder would raise the count.
  EXPECT_EQ(tree(store_).size(), expected.size() + 2);

  // `installed_at` is copied from the result because the clock cannot be predicted; it is bounded
  // separately below. Fields not set here, such as `binary_path` and `skills_dir`, keep their
  // defaults, so the comparison also proves that a package without blobs leaves them empty.
  const InstalledPackageRecord want{
      .package_id = std::string(kId),
      .version = "1.0.0",
      .kind = "semantic-module",
      .package_digest = package_test::digest_of(read_all(archive_)),
      .installed_at = record->installed_at,
      .source_path = archive_.string(),
      .store_path = folder_.string(),
      .signature_count = 1,
      .attestation_count = 0,
      .capabilities = {"demo.read", "demo.write"},
      .manifest_summary = ManifestSummary::from_manifest(parts.manifest),
  };
  EXPECT_EQ(*record, want);
  EXPECT_LE(before, record->installed_at);
  EXPECT_LE(record->installed_at, support::time::now());
  // Loading the inventory from disk shows that the saved record equals the returned one, with its
  // time intact.
  auto saved = PackageInventory::load(inventory_);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->packages(), std::vector<InstalledPackageRecord>{want});
}

TEST_F(Install, RelativePathsStayAsGiven) {
  PackageParts().write(archive_);
  // The archive and the store are named relative to the working directory, while `folder_` is the
  // same place by its absolute path. The record must keep the caller's spelling even though the
  // files land in the absolute folder.
  const fs::path relative = fs::relative(archive_, fs::current_path());
  const fs::path store = fs::relative(store_, fs::current_path());
  auto record = install_package(relative, inventory_, store);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->source_path, relative.string());
  EXPECT_EQ(record->store_path, (store / kId / "1.0.0").string());
  EXPECT_TRUE(fs::is_regular_file(folder_ / "package.json"));
}

TEST_F(Install, NativeBinaryAndSkillAssets) {
  // A mask that removes all group and other bits makes the two rules visible: ordinary files drop
  // to 0600, but the binary must still come out as 0755.
  const Umask mask(077);
  PackageParts parts;
  // The literal is split because a hex escape takes in every hex digit after it: in one piece, the
  // E of "ELF" would become part of the escape. The content is 9 bytes long, the size declared
  // below.
  const std::string tool = parts.blob(
      "\x7f"
      "ELF tool");
  const std::string skill = parts.blob("# Summarize\n");
  const std::string guide = parts.blob("guide text");
  // `substr(7)` cuts the "sha256:" prefix, as blobs are stored in the archive under the bare hex
  // digits.
  parts.native_binaries({{"zv-tool", tool, 9, "x86", "linux", "blobs/sha256/" + tool.substr(7)}});
  // Three cases in one index: a skill with a nested path, a skill without files, and a second
  // skill naming a blob already used by the first. The one without files gets no folder, as the
  // listing below shows.
  parts.skill_assets(
      {{"summarize", {{"SKILL.md", skill, 12, ""}, {"docs/usage/guide.md", guide, 10, ""}}},
       {"empty", {}},
       {"shared", {{"SKILL.md", skill, 12, ""}}}});
  auto record = install(parts);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->binary_path, "bin/zv-tool");
  EXPECT_EQ(record->skills_dir, "skills/");

  std::vector<std::string> got = tree(folder_);
  // The manifest and the reference files have their own test; dropping them leaves only what the
  // blobs produced.
  std::erase_if(got, [](const std::string& line) {
    return line.starts_with("refs/") || line.starts_with("package.json");
  });
  // The binary's mode is exactly 0755 whatever the mask; everything else follows the mask.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "bin/",
                     "bin/zv-tool 755 \x7f"
                     "ELF tool",
                     "skills/",
                     "skills/shared/",
                     "skills/shared/SKILL.md 600 # Summarize\n",
                     "skills/summarize/",
                     "skills/summarize/SKILL.md 600 # Summarize\n",
                     "skills/summarize/docs/",
                     "skills/summarize/docs/usage/",
                     "skills/summarize/docs/usage/guide.md 600 guide text",
                 }));
  // `tree` lists only what lies below its root, so the mode of the package folder itself needs a
  // separate look: 0777 without 077 is 0700.
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Install, EmptyIndexesGiveNoBinaryAndNoSkillsFolder) {
  PackageParts parts;
  parts.native_binaries({});
  parts.skill_assets({{"summarize", {}}});
  auto record = install(parts);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->binary_path, std::nullopt);
  // The recorded folder depends on the index naming a skill, not on a file being written: one
  // skill without files still gives "skills/", though no such folder is made.
  EXPECT_EQ(record->skills_dir, "skills/");
  EXPECT_FALSE(fs::exists(folder_ / "bin"));
  EXPECT_FALSE(fs::exists(folder_ / "skills"));

  // Another id is needed, because the first package is already in the inventory and the same id
  // and version would be refused.
  PackageParts none("ob.ai.module.none");
  none.skill_assets({});
  auto without = install(none);
  ASSERT_TRUE(without.has_value()) << without.error().message();
  // An index with no skill at all leaves the field unset, unlike the index above.
  EXPECT_EQ(without->skills_dir, std::nullopt);
}

// Every failure before the folder is handed on, in the order of the steps: nothing of the
// package is left in the store (its id's folder may stay), nothing is written outside it, and
// the inventory is untouched.
TEST_F(Install, FailuresInStepOrderLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(PackageParts&)> change;
    std::string message;     // the whole message, or its start when it ends in "..."
    std::string extra = {};  // hand-built entries added to the archive
  };
  // A well-formed digest that no blob matches. Left alone it gives the missing-blob error; with
  // other bytes stored under it, the mismatch error.
  const std::string wrong = package_test::digest_of("other bytes");
  // The size and archive path are fillers. The size is 1 even where the blob is the 8 bytes of
  // "tampered", and the error expected there is still the digest mismatch.
  const auto binary = [](PackageParts& p, std::string name, std::string digest) {
    p.native_binaries({{std::move(name), std::move(digest), 1, "x86", "linux", "blobs/x"}});
  };
  // The cases follow the steps of an install: manifest rules, metadata, folder names, reference
  // files, the native index and its blob, then the skills. A change that moves a check should keep
  // these messages. The version with a NUL is built with an explicit length of 5, since a plain
  // literal would stop at "1.0" and be valid; the message shows the NUL escaped.
  const std::vector<Case> cases = {
      {"manifest breaks a rule", [](PackageParts& p) { p.manifest.package.version = ""; },
       "package validation failed: package version must not be empty"},
      {"validation before metadata",
       [](PackageParts& p) {
         // Two faults at once, a bad id and a missing SBOM: the message must be that of the
         // manifest rules, which proves they run before the metadata check.
         p.manifest.package.id = "ob.demo";
         p.refs.erase("sbom.spdx.json");
       },
       "package validation failed: package id must be a dot-separated qualified name..."},
      {"no SBOM", [](PackageParts& p) { p.refs.erase("sbom.spdx.json"); },
       "metadata validation failed: package must include an SBOM ref"},
      {"provenance not JSON", [](PackageParts& p) { p.refs["provenance.json"] = "{"; },
       "metadata validation failed: provenance ref is not valid JSON: ..."},
      {"version leaves the id's folder",
       [](PackageParts& p) { p.manifest.package.version = "../x"; },
       "io error: invalid input: package version `../x` is not a single folder name"},
      {"version is the id's folder", [](PackageParts& p) { p.manifest.package.version = "."; },
       "io error: invalid input: package version `.` is not a single folder name"},
      {"version with a NUL",
       [](PackageParts& p) { p.manifest.package.version = std::string("1.0\0x", 5); },
       "io error: invalid input: package version `1.0\\0x` is not a single folder name"},
      {"id with a slash", [](PackageParts& p) { p.manifest.package.id = "ob.ai.demo/x"; },
       "io error: invalid input: package id `ob.ai.demo/x` is not a single folder name"},
      {"reference file name leaves the folder", [](PackageParts&) {},
       "io error: invalid input: reference file name `../../x` is not a relative path inside its "
       "folder",
       tar_entry("refs/../../x", "escape")},
      {"reference file with the empty name", [](PackageParts&) {},
       "io error: invalid input: reference file name `` is not a relative path inside its folder",
       tar_entry("refs/", "empty")},
      {"reference file in a sub-folder", [](PackageParts& p) { p.refs["sub/x.json"] = "{}"; },
       "io error: No such file or directory"},
      {"native index not JSON", [](PackageParts& p) { p.refs["native_binaries.json"] = "[{"; },
       "invalid blob index: ..."},
      {"native index of the wrong shape",
       [](PackageParts& p) { p.refs["native_binaries.json"] = "[1]"; },
       "invalid blob index: invalid type: integer `1`, expected struct NativeBinaryRef..."},
      {"two native binaries",
       [](PackageParts& p) {
         // Both entries name a blob that exists and matches, so the number of entries is the only
         // thing wrong.
         const std::string d = p.blob("a");
         p.native_binaries(
             {{"a", d, 1, "x86", "linux", "blobs/a"}, {"b", d, 1, "x86", "linux", "blobs/b"}});
       },
       "invalid blob index: native_binaries.json contains multiple entries; exactly one binary is "
       "required"},
      {"native digest without its prefix", [&](PackageParts& p) { binary(p, "tool", "md5:00"); },
       "invalid blob index: invalid digest format"},
      {"native blob missing", [&](PackageParts& p) { binary(p, "tool", wrong); },
       "missing blob in archive: " + wrong},
      {"native blob does not match",
       [&](PackageParts& p) {
         // Writes to the map directly, because `blob()` returns the digest of the bytes it is
         // given and could not file them under a wrong one.
         p.blobs[wrong.substr(7)] = "tampered";
         binary(p, "tool", wrong);
       },
       fmt::format("blob digest mismatch for tool: expected {}, got {}", wrong,
                   package_test::digest_of("tampered"))},
      {"native binary with an absolute name",
       [&](PackageParts& p) { binary(p, "/usr/bin/x", p.blob("x")); },
       "io error: invalid input: native binary name `/usr/bin/x` is not a relative path inside "
       "its folder"},
      {"native binary in a sub-folder", [&](PackageParts& p) { binary(p, "sub/x", p.blob("x")); },
       "io error: No such file or directory"},
      {"skill blob does not match",
       [&](PackageParts& p) {
         p.blobs[wrong.substr(7)] = "tampered";
         p.skill_assets({{"summarize", {{"SKILL.md", wrong, 1, ""}}}});
       },
       fmt::format("blob digest mismatch for summarize/SKILL.md: expected {}, got {}", wrong,
                   package_test::digest_of("tampered"))},
      {"skill path with ..",
       [&](PackageParts& p) {
         // The first entry is good, so a valid file stands beside the bad path and must not stay
         // behind either. Counted from skills/s in the package folder, the four ".." lead to s,
         // skills, 1.0.0 and the id's folder, so x would land outside the package.
         const std::string d = p.blob("x");
         p.skill_assets({{"s", {{"ok.md", d, 1, ""}, {"docs/../../../../x", d, 1, ""}}}});
       },
       "io error: invalid input: skill file path `docs/../../../../x` is not a relative path "
       "inside its folder"},
      {"skill id leaves the folder",
       [&](PackageParts& p) {
         p.skill_assets({{"../../x", {{"SKILL.md", p.blob("x"), 1, ""}}}});
       },
       "io error: invalid input: skill id `../../x` is not a relative path inside its folder"},
      {"skill index of the wrong shape",
       [](PackageParts& p) {
         // The outer list and the skill are well formed and only the inner entry is not, so the
         // type check has to reach the nested level.
         p.refs["skill_assets.json"] = "[{\"skill_id\":\"s\",\"entries\":[1]}]";
       },
       "invalid blob index: invalid type: integer `1`, expected struct SkillAssetEntry..."},
  };
  for (const Case& c : cases) {
    // Cleared for each case, or an id's folder left by an earlier one would be counted against the
    // next. The inventory needs no clearing, as no case may create it.
    fs::remove_all(store_);
    PackageParts parts;
    c.change(parts);
    parts.write_with(archive_, c.extra);
    const std::string got = error_of(install_package(archive_, inventory_, store_));
    // The dots mark messages whose tail is not fixed by the test, such as a parser's detail; both
    // sides are cut to the length without the 3 dots.
    if (c.message.ends_with("...")) {
      EXPECT_EQ(got.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3))
          << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.what;
    }
    // At most the id's folder, empty: no staging folder, no file.
    for (const std::string& line : tree(store_)) {
      // An empty or missing store passes as well. A file, a staging folder or a version folder
      // gives a line that differs from the id's.
      EXPECT_EQ(line, parts.manifest.package.id + "/") << c.what;
    }
    // Catches files that escaped into the scratch folder: 1 for the archive, plus 1 for the store
    // folder and its contents if it exists. With an empty id's folder that makes 3; the
    // inventory's "state" folder would already be one too many.
    EXPECT_EQ(tree(dir_).size(), 1 + (fs::exists(store_) ? 1 + tree(store_).size() : 0)) << c.what;
    EXPECT_EQ(inventory_text(), "<none>") << c.what;
  }
}

TEST_F(Install, ArchiveAndInventoryFailures) {
  const std::vector<std::pair<fs::path, std::string>> unreadable = {
      {dir_ / "missing.zvpkg", "io error: No such file or directory"},
      {dir_, "io error: Is a directory"},
  };
  for (const auto& [path, message] : unreadable) {
    EXPECT_EQ(error_of(install_package(path, inventory_, store_)), message);
  }
  ASSERT_TRUE(support::files::write_file_atomic(archive_, tar_entry("refs/a", "a")).has_value());
  EXPECT_EQ(error_of(install_package(archive_, inventory_, store_)),
            "failed to read package: missing package.json in archive");
  // A manifest is present this time but is cut off, so the fault moves from a missing entry to its
  // JSON. Only the fixed 35 characters are compared, leaving the parser's own wording open.
  ASSERT_TRUE(
      support::files::write_file_atomic(archive_, tar_entry("package.json", "{")).has_value());
  EXPECT_EQ(error_of(install_package(archive_, inventory_, store_)).substr(0, 35),
            "failed to read package: json error:");

  PackageParts().write(archive_);
  // A folder at the inventory's path makes reading it fail although the archive is valid.
  fs::create_directories(inventory_);
  EXPECT_EQ(error_of(install_package(archive_, inventory_, store_)),
            "inventory error: io error: Is a directory");
  // The folder is empty, so a plain `remove` clears the path for the file written next.
  fs::remove(inventory_);
  ASSERT_TRUE(support::files::write_file_atomic(inventory_, "{\"packages\": 1}").has_value());
  EXPECT_EQ(error_of(install_package(archive_, inventory_, store_)).substr(0, 28),
            "inventory error: json error:");
  // Holds for all the failures above together: the inventory is read before anything is created in
  // the store.
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(Install, AlreadyInstalledLeavesFolderAndInventoryAlone) {
  ASSERT_TRUE(install(PackageParts()).has_value());
  const std::vector<std::string> folder = tree(store_);
  const std::string inventory = read_all(inventory_);
  PackageParts again;
  // The second archive differs from the first, so unpacking it over the installed folder would
  // show in the listing.
  again.refs["extra.json"] = "{}";
  EXPECT_EQ(error_of(install(again)),
            "inventory error: package already installed: ob.ai.module.demo v1.0.0");
  EXPECT_EQ(tree(store_), folder);
  EXPECT_EQ(read_all(inventory_), inventory);
}

// A folder left by an install whose inventory save failed is replaced whole by the next
// install, and a link in its place is replaced rather than written through.
TEST_F(Install, WhatStandsAtThePackageFolderIsReplacedWhole) {
  // The save fails: the inventory is a link to where no folder can be made, and so reads as
  // empty.
  const fs::path blocked = dir_ / "blocked.json";
  fs::create_symlink("/proc/zv-no-such-folder/inventory.json", blocked);
  PackageParts first;
  first.refs["old.json"] = "{\"old\":1}";
  first.write(archive_);
  // Calls the function directly, since the fixture's `install` would use the working inventory
  // path.
  auto failed = install_package(archive_, blocked, store_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().substr(0, 16), "inventory error:");
  // The folder is put in place before the inventory is saved, so a failed save leaves it complete
  // but unrecorded.
  EXPECT_EQ(read_all(folder_ / "refs" / "old.json"), "{\"old\":1}");

  PackageParts second;
  // Goes through although the folder exists: the normal inventory has no record of the package,
  // and the record decides what counts as installed.
  ASSERT_TRUE(install(second).has_value());
  EXPECT_FALSE(fs::exists(folder_ / "refs" / "old.json"));
  // The 2 are "package.json" and "refs/"; with one line for each reference file, nothing of the
  // first package can remain unnoticed.
  EXPECT_EQ(tree(folder_).size(), 2 + second.refs.size());

  // A link at the package folder, leading outside the store.
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(support::files::write_file_atomic(outside / "keep", "kept").has_value());
  const fs::path folder2 = store_ / kId / "2.0.0";
  fs::create_directory_symlink(outside, folder2);
  ASSERT_TRUE(install(PackageParts(std::string(kId), "2.0.0")).has_value());
  EXPECT_FALSE(fs::is_symlink(folder2));
  EXPECT_TRUE(fs::is_regular_file(folder2 / "package.json"));
  // Writing or deleting through the link would have changed this folder; only the link itself may
  // go.
  EXPECT_EQ(tree(outside), std::vector<std::string>{"keep 644 kept"});
  // Nothing is left beside the package folders.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(store_)) {
    top.push_back(entry.path().filename().string());
  }
  // Neither a staging folder nor a replaced folder set aside may remain at the top of the store.
  EXPECT_EQ(top, std::vector<std::string>{std::string(kId)});
}

TEST_F(Install, LinkForThePackageIdsFolderIsRefused) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(store_);
  fs::create_directory_symlink(outside, store_ / kId);
  // A link in the place of the version's folder is replaced, but one level higher it is an error,
  // since other versions may live there and everything below would be written elsewhere.
  EXPECT_EQ(error_of(install(PackageParts())), "io error: Not a directory");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tree(store_), std::vector<std::string>{fmt::format("{} -> {}", kId, outside.string())});
}

// The digest the caller checked must be that of the bytes unpacked: an archive replaced in
// between fails as acquisition words it, before anything is written.
TEST_F(Install, CheckedDigestMustMatchTheBytesRead) {
  PackageParts parts;
  parts.write(archive_);
  const std::string checked = package_test::digest_of(read_all(archive_));
  PackageParts swapped;
  // The swapped package is valid in itself, so the digest is the only reason it can fail.
  swapped.refs["payload.json"] = "{\"payload\":\"swapped\"}";
  auto failed = install(swapped, checked);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            fmt::format("digest mismatch for {}: expected {}, got {}", archive_.string(), checked,
                        package_test::digest_of(read_all(archive_))));
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_EQ(inventory_text(), "<none>");

  // Works because writing the same parts again gives the same bytes, and so the digest taken
  // before the swap.
  auto record = install(parts, checked);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->package_digest, checked);
}

// The package a caller expects is checked right after the read, before validation: an archive
// of another package, valid or not, fails as an io error and installs nothing.
TEST_F(Install, ExpectedIdentityIsCheckedBeforeValidation) {
  using zorvane_core::package::identity::IdentityView;
  struct Case {
    IdentityView expected;
    bool valid;
    std::string message;
  };
  const std::string path = archive_.string();
  // The other id and the other version are tried one at a time, since both must match. The version
  // ending in a line break checks that the message stays on one line by showing it escaped.
  const std::vector<Case> cases = {
      {{"ob.ai.module.other", "1.0.0"},
       true,
       "io error: archive " + path +
           " holds ob.ai.module.demo@1.0.0, not ob.ai.module.other@1.0.0"},
      {{kId, "2.0.0"},
       true,
       "io error: archive " + path + " holds ob.ai.module.demo@1.0.0, not ob.ai.module.demo@2.0.0"},
      {{kId, "1.0.0\n"},
       true,
       "io error: archive " + path +
           " holds ob.ai.module.demo@1.0.0, not ob.ai.module.demo@1.0.0\\n"},
      {{"ob.ai.module.other", "1.0.0"},
       false,
       "io error: archive " + path +
           " holds ob.ai.module.demo@1.0.0, not ob.ai.module.other@1.0.0"},
  };
  for (const Case& c : cases) {
    PackageParts parts;
    // Without its SBOM the package would fail the metadata check. Getting the identity message
    // instead shows which check comes first.
    if (!c.valid) parts.refs.erase("sbom.spdx.json");
    parts.write(archive_);
    auto failed = install_package(archive_, inventory_, store_, std::nullopt, c.expected);
    ASSERT_FALSE(failed.has_value()) << c.message;
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(inventory_text(), "<none>");
    EXPECT_FALSE(fs::exists(folder_));
  }
  PackageParts().write(archive_);
  auto record =
      install_package(archive_, inventory_, store_, std::nullopt, IdentityView{kId, "1.0.0"});
  ASSERT_TRUE(record.has_value()) << record.error().message();
}

// Works with short ids such as a.b.c, so the inherited `folder_`, which names the default package,
// does not apply here.
class Remove : public Install {
 protected:
  void install_versions(const std::vector<std::string>& versions) {
    for (const std::string& version : versions) {
      // A fatal assertion leaves only this helper, so the message names the version that failed.
      ASSERT_TRUE(install(PackageParts("a.b.c", version)).has_value()) << version;
    }
  }
  std::vector<std::string> versions_in_inventory() const {
    std::vector<std::string> out;
    auto inventory = PackageInventory::load(inventory_);
    EXPECT_TRUE(inventory.has_value());
    for (const auto& record : inventory->packages()) {
      out.push_back(record.package_id + "@" + record.version);
    }
    return out;
  }
};

TEST_F(Remove, TakesOutTheRecordAndItsFolder) {
  install_versions({"1.0", "2.0", "3.0"});
  // Without a version the choice is unclear while three are installed. The same call succeeds
  // further down, once 1.0 is the only one left.
  auto multiple = remove_package("a.b.c", std::nullopt, inventory_, store_);
  ASSERT_FALSE(multiple.has_value());
  EXPECT_EQ(multiple.error().message(),
            "inventory error: multiple versions installed for a.b.c: 1.0, 2.0, 3.0. Use --version "
            "to specify.");
  auto missing = remove_package("a.b.x", "1.0", inventory_, store_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "inventory error: package not found: a.b.x");
  // Both refused removals must leave all three records, in the order they were installed.
  EXPECT_EQ(versions_in_inventory(),
            (std::vector<std::string>{"a.b.c@1.0", "a.b.c@2.0", "a.b.c@3.0"}));

  auto removed = remove_package("a.b.c", "2.0", inventory_, store_);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(removed->version, "2.0");
  EXPECT_EQ(removed->store_path, (store_ / "a.b.c" / "2.0").string());
  EXPECT_FALSE(fs::exists(store_ / "a.b.c" / "2.0"));
  EXPECT_TRUE(fs::exists(store_ / "a.b.c" / "1.0" / "package.json"));
  EXPECT_TRUE(fs::exists(store_ / "a.b.c" / "3.0" / "package.json"));
  EXPECT_EQ(versions_in_inventory(), (std::vector<std::string>{"a.b.c@1.0", "a.b.c@3.0"}));

  // A folder that is already gone only takes the record out.
  fs::remove_all(store_ / "a.b.c" / "3.0");
  ASSERT_TRUE(remove_package("a.b.c", "3.0", inventory_, store_).has_value());
  auto last = remove_package("a.b.c", std::nullopt, inventory_, store_);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(last->version, "1.0");
  EXPECT_EQ(versions_in_inventory(), std::vector<std::string>{});
  // Removing the last package leaves a file with an empty list rather than deleting the inventory.
  EXPECT_EQ(read_all(inventory_), "{\n  \"packages\": []\n}");
}

// Only a folder of the store the removal is given is deleted. A recorded path that is not that
// store's folder of the package (made absolute and normalised, links not resolved) is refused
// when something stands at it, and the record kept; with nothing at it the record goes.
TEST_F(Remove, OnlyTheStoresOwnFolderIsDeleted) {
  install_versions({"1.0"});
  const fs::path victim = dir_ / "victim";
  fs::create_directories(victim);
  ASSERT_TRUE(support::files::write_file_atomic(victim / "keep", "kept").has_value());
  const fs::path links = dir_ / "links" / "a.b.c";
  fs::create_directories(links);
  fs::create_directory_symlink(victim, links / "1.0");
  const fs::path installed = store_ / "a.b.c" / "1.0";
  const std::vector<std::string> package = tree(installed);
  // Copied into a variable of its own, because the loaded inventory is a temporary that is gone at
  // the end of the statement.
  const InstalledPackageRecord original = PackageInventory::load(inventory_)->packages().at(0);
  // Replaces the whole inventory with one record: the real one with its path, id or version
  // changed. This gives `remove_package` records that no install would write, while the store
  // stays as it is.
  const auto with = [&](std::string store_path, std::string id = "a.b.c",
                        std::string version = "1.0") {
    InstalledPackageRecord record = original;
    record.store_path = std::move(store_path);
    record.package_id = std::move(id);
    record.version = std::move(version);
    ASSERT_TRUE(PackageInventory({record}).save(inventory_).has_value());
  };
  struct Case {
    std::string store_path, id = "a.b.c", version = "1.0";
  };
  // The spellings with ".." normalise to the victim folder: from store/a.b.c/1.0, three steps up
  // reach the scratch folder. The real folder recorded under x.y.z is refused because it belongs
  // to another id. The id ".." with version "victim" joins with the store to exactly the recorded
  // path, so comparing the paths alone would let it through.
  const std::vector<Case> refused = {
      {victim.string()},
      {(store_ / ".." / "victim").string()},
      {(installed / ".." / ".." / ".." / "victim").string()},
      {(links / "1.0").string()},  // a link elsewhere named like the folder
      {installed.string(), "x.y.z", "1.0"},
      {(dir_ / "victim").string(), "..", "victim"},
      {dir_.string(), "", dir_.filename().string()},
      {(dir_ / "victim" / ".").string(), "victim", "."},
  };
  for (const Case& c : refused) {
    with(c.store_path, c.id, c.version);
    // Read after the record is planted, so the comparison below covers the removal alone.
    const std::string before = read_all(inventory_);
    auto removed = remove_package(c.id, c.version, inventory_, store_);
    ASSERT_FALSE(removed.has_value()) << c.store_path;
    EXPECT_EQ(removed.error().message(),
              fmt::format("io error: package folder {} of {}@{} is not in the store {} of this "
                          "run; run with the --store-dir it was installed into",
                          c.store_path, c.id, c.version, store_.string()));
    EXPECT_EQ(read_all(inventory_), before);
    EXPECT_EQ(tree(victim), std::vector<std::string>{"keep 644 kept"});
    EXPECT_TRUE(fs::is_symlink(links / "1.0"));
    EXPECT_EQ(tree(installed), package);
  }

  // Nothing at a path elsewhere: the record goes and nothing is deleted.
  with((dir_ / "gone" / "a.b.c" / "1.0").string());
  ASSERT_TRUE(remove_package("a.b.c", "1.0", inventory_, store_).has_value());
  EXPECT_EQ(read_all(inventory_), "{\n  \"packages\": []\n}");
  // The real package stays in the store although its record is gone: the recorded path decides,
  // and the folder is not looked up by id and version instead.
  EXPECT_EQ(tree(installed), package);

  // The store's folder in other spellings is the store's folder.
  const fs::path relative = fs::relative(installed, fs::current_path());
  // A trailing slash, a path relative to the working directory and a "." in the middle all become
  // the same folder once made absolute and normalised.
  for (const std::string& spelling :
       {installed.string() + "/", relative.string(), (store_ / "." / "a.b.c" / "1.0").string()}) {
    // Needed in each round, as the removal takes the folder away. In the first round it also
    // replaces the folder left by the removal above.
    ASSERT_TRUE(install(PackageParts("a.b.c", "1.0")).has_value());
    with(spelling);
    auto removed = remove_package("a.b.c", "1.0", inventory_, store_);
    ASSERT_TRUE(removed.has_value()) << spelling << removed.error().message();
    // `symlink_status` makes sure that not even a dangling link is left at the path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed))) << spelling;
  }
}

// The folder is removed from the store root down, no link below the root followed: a link at
// the folder's place or inside it goes as a link, and a link at the id's place is refused.
TEST_F(Remove, LinksInTheStoreAreNotFollowed) {
  const fs::path victim = dir_ / "victim";
  fs::create_directories(victim / "sub");
  ASSERT_TRUE(support::files::write_file_atomic(victim / "keep", "kept").has_value());
  const std::vector<std::string> kept = tree(victim);
  const fs::path folder = store_ / "a.b.c" / "1.0";

  install_versions({"1.0"});
  // One link to a folder inside "refs" and one to a file at the top level, so that both kinds are
  // met while the folder is emptied.
  fs::create_directory_symlink(victim, folder / "refs" / "into-victim");
  fs::create_symlink(victim / "keep", folder / "keep-link");
  ASSERT_TRUE(remove_package("a.b.c", "1.0", inventory_, store_).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(tree(victim), kept);

  install_versions({"1.0"});
  fs::remove_all(folder);
  // Here the package folder itself is the link, as if it had been swapped after the install; the
  // record still names this path.
  fs::create_directory_symlink(victim, folder);
  ASSERT_TRUE(remove_package("a.b.c", "1.0", inventory_, store_).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(tree(victim), kept);

  // The id's folder is a link to a copy of the package elsewhere.
  install_versions({"1.0"});
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The contents are a complete package reachable under the recorded path, so only refusing to
  // follow the link keeps the copy from being deleted.
  fs::rename(store_ / "a.b.c", elsewhere / "a.b.c");
  fs::create_directory_symlink(elsewhere / "a.b.c", store_ / "a.b.c");
  const std::vector<std::string> copy = tree(elsewhere);
  const std::string before = read_all(inventory_);
  auto removed = remove_package("a.b.c", "1.0", inventory_, store_);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "io error: Not a directory");
  EXPECT_EQ(tree(elsewhere), copy);
  // The record is kept after the refusal, which the next removal relies on.
  EXPECT_EQ(read_all(inventory_), before);

  // Nothing on the way: the store root or the id's folder missing.
  fs::remove(store_ / "a.b.c");
  ASSERT_TRUE(remove_package("a.b.c", "1.0", inventory_, store_).has_value());
  install_versions({"1.0"});
  // The same one level up: a missing store root counts as a folder already gone, not as an error.
  fs::remove_all(store_);
  ASSERT_TRUE(remove_package("a.b.c", "1.0", inventory_, store_).has_value());
  EXPECT_EQ(read_all(inventory_), "{\n  \"packages\": []\n}");
}

}  // namespace
