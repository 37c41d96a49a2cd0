/*
 * Builds staging directories on disk, scans them and checks the module that comes back or the
 * error that stops the scan. A scan reads semantic-module.toml, then bin/ if a native helper is
 * declared, then the declared skills in turn, and the tests follow that order. Successful scans
 * are checked from files to descriptors to reference files, and against the set of blobs keyed by
 * content hash. The later tests cover the walk itself: its order, links, cycles, overlong paths
 * and names. Trees are made afresh for each case, so no case sees another's files.
 */
#include "zvsdk-package/build/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "blob_bytes.hpp"
#include "support/digest.hpp"
#include "support/testing/tree.hpp"

namespace fs = std::filesystem;
using zvsdk_package::build::staging::scan_staging_dir;
using zvsdk_package::build::staging::StagedModule;
using zvsdk_package::build::staging::StagingError;
using Kind = StagingError::Kind;

namespace {

// The literal is split after \x7F because a hex escape takes in all the hex digits that follow,
// and E is one. The 7 bytes and nine NULs make up the 16 bytes of ELF identification, so the
// content is 22 bytes long with "helper".
const std::string kElf = std::string(
                             "\x7F"
                             "ELF\x02\x01\x01",
                             7) +
                         std::string(9, '\0') + "helper";
const std::string kMachO64 = std::string("\xCF\xFA\xED\xFE", 4) + "mach-o body";
const std::string kMachO32Be = std::string("\xFE\xED\xFA\xCE", 4) + "other body";

// A staging tree in a fresh temporary directory, removed again at the end of the test.
struct Tree : support::testing::Tree {
  Tree() : support::testing::Tree("zv-staging") {}

  // Writes a complete manifest that differs only in the helper flag and the skills. Names are put
  // between quotes without escaping, so a name that needs a TOML escape has to be written by the
  // test itself.
  void manifest(bool native_helper, const std::vector<std::string>& skills) const {
    std::string list;
    // The first name gets no comma: review and notes give "review", "notes".
    for (const auto& s : skills) list += (list.empty() ? "\"" : ", \"") + s + "\"";
    file("semantic-module.toml",
         "[module]\n"
         "id = \"ob.ai.module.demo\"\n"
         "version = \"0.1.0\"\n"
         "kind = \"work\"\n"
         "capabilities = [\"demo.read\"]\n"
         "skills = [" +
             list +
             "]\n\n"
             "[ontology]\n"
             "context = \"https://example.org/ctx\"\n"
             "type = \"Demo\"\n\n"
             "[build]\n"
             "wasm = false\n"
             "native_helper = " +
             (native_helper ? "true" : "false") + "\n");
  }
};

// Gives the bare hex digits, which are the keys of the blob set. Digests put "sha256:" before them
// and blob paths "blobs/sha256/".
std::string hex(std::string_view bytes) {
  return support::digest::sha256_hex(bytes);
}

struct EntryView {
  std::string path;
  std::string content;
};

// Checks every entry of a skill against the content it must describe.
void expect_entries(const zvsdk_package::model::SkillAssetRef& ref, const std::string& skill,
                    const std::vector<EntryView>& expected) {
  EXPECT_EQ(ref.skill_id, skill);
  // Stops the loop from indexing past a shorter list. ASSERT leaves only this helper, so the
  // calling test goes on to its next check.
  ASSERT_EQ(ref.entries.size(), expected.size()) << skill;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = ref.entries[i];
    std::string h = hex(expected[i].content);
    EXPECT_EQ(e.path, expected[i].path);
    EXPECT_EQ(e.digest, "sha256:" + h) << e.path;
    EXPECT_EQ(e.size, expected[i].content.size()) << e.path;
    EXPECT_EQ(e.blob_path, "blobs/sha256/" + h) << e.path;
  }
}

// A native helper and two skills: nested directories, a dotfile, a link inside the skill, a link
// to a shared directory of the staging tree, and one content shared by both skills. `reversed`
// creates the same tree in the opposite order.
void build_full_tree(const Tree& t, bool reversed = false) {
  // The steps are kept as functions so that they can run in either order. Run backwards, the links
  // are made before their targets, which works because creating a symbolic link does not need the
  // target to exist.
  std::vector<std::function<void()>> steps = {
      [&] {
        // The skills are declared out of alphabetical order on purpose, so that a scan that sorted
        // them would be noticed.
        t.manifest(true, {"review", "notes"});
      },
      [&] { t.file("bin/zv-helper", kElf); },
      [&] { t.file("bin/README", "not an executable\n"); },
      [&] { t.file("skills/review/SKILL.md", "# Review\n"); },
      [&] { t.file("skills/review/.hidden", "dot\n"); },
      [&] { t.file("skills/review/scripts/run.sh", "#!/bin/sh\necho run\n"); },
      [&] { t.file("skills/review/scripts/lib/util.sh", "util\n"); },
      [&] { t.link("skills/review/readme-link", "SKILL.md"); },
      [&] { t.file("skills/notes/SKILL.md", "# Review\n"); },  // same bytes as review/SKILL.md
      [&] { t.file("skills/notes/empty.txt", ""); },
      [&] { t.file("shared/common.txt", "common\n"); },
      [&] { t.link("skills/notes/common", "../../shared"); },
  };
  if (reversed) std::reverse(steps.begin(), steps.end());
  for (auto& step : steps) step();
}

TEST(StagingScan, FullTreeGivesDescriptorsDigestsAndBlobs) {
  Tree t;
  build_full_tree(t);
  auto staged = scan_staging_dir(t.root);
  ASSERT_TRUE(staged) << staged.error().message();

  // bin/ holds two files, but README does not start with an executable's magic and is not counted.
  ASSERT_EQ(staged->native_binaries.size(), 1u);
  const auto& bin = staged->native_binaries[0];
  EXPECT_EQ(bin.name, "zv-helper");
  EXPECT_EQ(bin.digest, "sha256:" + hex(kElf));
  EXPECT_EQ(bin.size, kElf.size());
  EXPECT_EQ(bin.arch, "x86");
  EXPECT_EQ(bin.os, "linux");
  EXPECT_EQ(bin.blob_path, "blobs/sha256/" + hex(kElf));

  // Depth-first, each directory in byte order of its names; the dotfile comes first.
  ASSERT_EQ(staged->skill_assets.size(), 2u);
  // Skills keep the manifest's order, review before notes; only the files within a skill are
  // sorted. Here '.' (0x2E) comes before 'S' (0x53), then 'r' and 's', and scripts/lib is walked
  // before scripts/run.sh. The file link is listed under its own name with its target's content.
  expect_entries(staged->skill_assets[0], "review",
                 {{".hidden", "dot\n"},
                  {"SKILL.md", "# Review\n"},
                  {"readme-link", "# Review\n"},
                  {"scripts/lib/util.sh", "util\n"},
                  {"scripts/run.sh", "#!/bin/sh\necho run\n"}});
  // A link to a directory is walked like a directory: the path begins with the link's name,
  // common, and not with shared. Upper case sorts first, so SKILL.md precedes common.
  expect_entries(
      staged->skill_assets[1], "notes",
      {{"SKILL.md", "# Review\n"}, {"common/common.txt", "common\n"}, {"empty.txt", ""}});
  // expect_entries works its digests out with the digest helper; this one is spelled out, so a
  // fault in that helper would show here.
  EXPECT_EQ(staged->skill_assets[1].entries[2].digest,
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // One blob per distinct content: the binary and six distinct skill contents.
  std::vector<std::string> contents = {
      kElf, "dot\n", "# Review\n", "util\n", "#!/bin/sh\necho run\n", "common\n", ""};
  // There are nine described files, the binary, five of review and three of notes, but "#
  // Review\n" occurs three times among them. That leaves seven blobs.
  ASSERT_EQ(staged->blobs.size(), contents.size());
  for (const auto& c : contents) {
    auto it = staged->blobs.find(hex(c));
    ASSERT_NE(it, staged->blobs.end());
    // A blob may still lie in its file, so its bytes are fetched through the helper before they
    // are compared.
    EXPECT_EQ(zvsdk_package::testing::bytes_of(it->second), c);
  }

  // The reference files are described exactly.
  ASSERT_EQ(staged->ref_files.size(), 2u);
  const std::string& nb = staged->ref_files.at("native_binaries.json");
  const std::string& sa = staged->ref_files.at("skill_assets.json");
  ASSERT_TRUE(staged->native_binaries_ref);
  ASSERT_TRUE(staged->skill_assets_ref);
  EXPECT_EQ(staged->native_binaries_ref->media_type, "application/json");
  EXPECT_EQ(staged->native_binaries_ref->path, "refs/native_binaries.json");
  // The descriptor must hash the very text stored in ref_files, or the package would not match its
  // own manifest.
  EXPECT_EQ(staged->native_binaries_ref->digest, support::digest::sha256_digest(nb));
  EXPECT_EQ(staged->native_binaries_ref->size, nb.size());
  EXPECT_EQ(staged->skill_assets_ref->media_type, "application/json");
  EXPECT_EQ(staged->skill_assets_ref->path, "refs/skill_assets.json");
  EXPECT_EQ(staged->skill_assets_ref->digest, support::digest::sha256_digest(sa));
  EXPECT_EQ(staged->skill_assets_ref->size, sa.size());
  // The stored text is what the model writer gives for the returned descriptors, so the two forms
  // of the same list cannot drift apart.
  EXPECT_EQ(nb, zvsdk_package::model::write_native_binaries(staged->native_binaries));
  EXPECT_EQ(sa, zvsdk_package::model::write_skill_assets(staged->skill_assets));
  EXPECT_EQ(staged->manifest.module.id, "ob.ai.module.demo");
}

// A skill of many files, hashed a batch at a time on helper threads, large files among them:
// the entries keep the walk's order and each has its own file's digest.
TEST(StagingScan, ManyFilesKeepTheWalkOrder) {
  Tree t;
  t.manifest(false, {"many"});
  std::vector<EntryView> expected;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 70; ++f) {
      // Numbers the files from 0 to 419 across the six directories.
      const int i = d * 70 + f;
      // Sizes spread from 0 to 2999 bytes, so neighbouring files take different times to hash and
      // could finish out of order.
      std::string content(static_cast<std::size_t>(i * 53 % 3000), static_cast<char>('a' + i % 26));
      // Holds for i = 5, 102, 199, 296 and 393: five files of a little over 3 MiB among the small
      // ones.
      if (i % 97 == 5) content.assign((std::size_t{3} << 20) + static_cast<std::size_t>(i), 'L');
      // The number at the end makes each content unique, even where the filler is empty, so the
      // scan must give 420 blobs, one for each file.
      content += std::to_string(i);
      // Starting at 1000 keeps the names at one width, so that byte order equals creation order.
      // With bare numbers f10 would sort before f2 and `expected` would be out of order.
      const std::string path = "d" + std::to_string(d) + "/f" + std::to_string(1000 + f);
      t.file("skills/many/" + path, content);
      expected.push_back({path, content});
    }
  }
  auto staged = scan_staging_dir(t.root);
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_EQ(staged->skill_assets.size(), 1u);
  expect_entries(staged->skill_assets[0], "many", expected);
  EXPECT_EQ(staged->blobs.size(), expected.size());
}

TEST(StagingScan, NothingDeclaredGivesNothing) {
  Tree t;
  t.manifest(false, {});
  t.file("bin/zv-helper", kElf);  // not looked at without native_helper
  t.file("skills/unused/SKILL.md", "x");
  auto staged = scan_staging_dir(t.root);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_TRUE(staged->native_binaries.empty());
  EXPECT_TRUE(staged->skill_assets.empty());
  // With nothing declared there is neither a descriptor nor a reference file; empty lists are not
  // written out.
  EXPECT_FALSE(staged->native_binaries_ref);
  EXPECT_FALSE(staged->skill_assets_ref);
  EXPECT_TRUE(staged->ref_files.empty());
  EXPECT_TRUE(staged->blobs.empty());

  // This tree has no bin/ or skills/ directory. Their absence is an error only when the manifest
  // declares something in them.
  Tree no_bin;
  no_bin.manifest(false, {});
  EXPECT_TRUE(scan_staging_dir(no_bin.root));
}

TEST(StagingScan, ExecutableFormatsAndFixedTarget) {
  // Every accepted magic counts as one executable; arch and os never follow the header.
  const std::vector<std::string> magics = {
      std::string("\x7F"
                  "ELF",
                  4),
      std::string("\xCF\xFA\xED\xFE", 4), std::string("\xCE\xFA\xED\xFE", 4),
      std::string("\xFE\xED\xFA\xCF", 4), std::string("\xFE\xED\xFA\xCE", 4)};
  for (const auto& magic : magics) {
    // Each magic needs a tree of its own, since two executables in one bin/ would fail the count.
    Tree t;
    t.manifest(true, {});
    // The file is nothing but the four magic bytes, which shows that recognition asks for no
    // further header.
    t.file("bin/tool", magic);
    auto staged = scan_staging_dir(t.root);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_EQ(staged->native_binaries.size(), 1u);
    EXPECT_EQ(staged->native_binaries[0].arch, "x86");
    EXPECT_EQ(staged->native_binaries[0].os, "linux");
    EXPECT_EQ(staged->native_binaries[0].size, 4u);
    EXPECT_TRUE(staged->skill_assets.empty());
    EXPECT_EQ(staged->ref_files.count("skill_assets.json"), 0u);
  }
}

TEST(StagingScan, DuplicateSkillAndSharedContent) {
  Tree t;
  // The repeated name is not merged: it gives two equal skill records, three in all, while the
  // shared content is stored as one blob.
  t.manifest(false, {"a", "a", "b"});
  t.file("skills/a/x.txt", "same");
  t.file("skills/b/y.txt", "same");
  auto staged = scan_staging_dir(t.root);
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_EQ(staged->skill_assets.size(), 3u);
  EXPECT_EQ(staged->skill_assets[0].skill_id, "a");
  EXPECT_EQ(staged->skill_assets[1].skill_id, "a");
  EXPECT_EQ(staged->skill_assets[2].entries[0].digest, staged->skill_assets[0].entries[0].digest);
  EXPECT_EQ(staged->blobs.size(), 1u);
}

TEST(StagingScan, NonUtf8NamesAreReplaced) {
  Tree t;
  t.manifest(false, {"s"});
  t.file(fs::path("skills/s/bad\xFF"
                  "name.txt"),
         "x");
  auto staged = scan_staging_dir(t.root);
  ASSERT_TRUE(staged) << staged.error().message();
  // The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, which takes three bytes. The JSON
  // reference file needs valid text, so the entry's path differs from the name on disk.
  EXPECT_EQ(staged->skill_assets[0].entries[0].path, "bad\xEF\xBF\xBDname.txt");
}

TEST(StagingScan, OtherFileTypesInSkillsAreSkipped) {
  Tree t;
  t.manifest(false, {"s"});
  t.file("skills/s/real.txt", "x");
  t.link("skills/s/broken", "does-not-exist");
  // A plain open of a FIFO for reading waits for a writer, so a scan that opened it would hang
  // here. It has to be passed over by its type.
  ASSERT_EQ(::mkfifo((t.root / "skills/s/pipe").c_str(), 0600), 0);
  auto staged = scan_staging_dir(t.root);
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_EQ(staged->skill_assets[0].entries.size(), 1u);
  EXPECT_EQ(staged->skill_assets[0].entries[0].path, "real.txt");
}

struct ErrorCase {
  const char* name;
  std::function<void(const Tree&)> setup;
  Kind kind;
  // Compared in full, except for TomlParse, where the wording after the prefix is left to the
  // parser.
  std::string message;
};

// Each failure, in the order of the scan's steps; later problems are planted in each case to show
// that the earlier step wins.
TEST(StagingScan, ErrorsInStepOrder) {
  // A row that plants two problems expects the message of the earlier step. The order is: find the
  // manifest, read it, check its encoding, parse it, look for bin/, count the executables, then
  // take the skills as declared.
  const std::vector<ErrorCase> cases = {
      {"no manifest", [](const Tree& t) { t.file("bin/x", kElf); }, Kind::ManifestNotFound,
       "semantic-module.toml not found in staging directory"},
      {"broken manifest link", [](const Tree& t) { t.link("semantic-module.toml", "gone.toml"); },
       Kind::ManifestNotFound, "semantic-module.toml not found in staging directory"},
      {"manifest is a directory", [](const Tree& t) { t.dir("semantic-module.toml"); }, Kind::Io,
       "io error: Is a directory"},
      {"manifest not UTF-8",
       [](const Tree& t) { t.file("semantic-module.toml", "[module]\nid = \"\xFF\"\n"); }, Kind::Io,
       "io error: stream did not contain valid UTF-8"},
      {"manifest not TOML", [](const Tree& t) { t.file("semantic-module.toml", "[module\n"); },
       Kind::TomlParse, ""},
      {"bin missing, skill missing too", [](const Tree& t) { t.manifest(true, {"nowhere"}); },
       Kind::BinMissing, "bin/ directory missing but build.native_helper = true"},
      {"bin is a file",
       [](const Tree& t) {
         // A regular file named bin is reported as a missing directory.
         t.manifest(true, {});
         t.file("bin", kElf);
       },
       Kind::BinMissing, "bin/ directory missing but build.native_helper = true"},
      {"bin holds only a script",
       [](const Tree& t) {
         // A script is not an executable in this sense: files are judged by their first bytes, not
         // by their mode or a #! line.
         t.manifest(true, {});
         t.file("bin/run.sh", "#!/bin/sh\n");
       },
       Kind::BinCount, "bin/ must contain exactly one executable, found 0"},
      {"bin holds a link to an executable and a short file",
       [](const Tree& t) {
         // Three things that must not be counted: a link, although its target is an ELF file, a
         // file with three of the four magic bytes, and a directory. Links are followed in skills
         // but not in bin/.
         t.manifest(true, {});
         t.file("elsewhere/tool", kElf);
         t.link("bin/tool", "../elsewhere/tool");
         t.file("bin/short", std::string("\x7F"
                                         "EL",
                                         3));
         t.dir("bin/sub");
       },
       Kind::BinCount, "bin/ must contain exactly one executable, found 0"},
      {"bin holds two executables, skill missing too",
       [](const Tree& t) {
         // Both files have accepted magics, so the count is 2, and it is reported before the
         // missing skill.
         t.manifest(true, {"nowhere"});
         t.file("bin/a", kMachO64);
         t.file("bin/b", kMachO32Be);
       },
       Kind::BinCount, "bin/ must contain exactly one executable, found 2"},
      {"skill missing",
       [](const Tree& t) {
         // "ok" passes, then "nowhere" stops the scan. "empty" would fail as well, but it is
         // declared later and is not the one reported.
         t.manifest(true, {"ok", "nowhere", "empty"});
         t.file("bin/tool", kElf);
         t.file("skills/ok/a", "a");
         t.dir("skills/empty");
       },
       Kind::SkillMissing, "skills/nowhere/ directory missing but declared in module.skills"},
      {"skill is a file",
       [](const Tree& t) {
         t.manifest(false, {"plain"});
         t.file("skills/plain", "x");
       },
       Kind::SkillMissing, "skills/plain/ directory missing but declared in module.skills"},
      {"skill holds only an empty directory",
       [](const Tree& t) {
         // Directories do not count as content: the walk goes down through sub/deeper, finds no
         // file and calls the skill empty.
         t.manifest(false, {"hollow", "nowhere"});
         t.dir("skills/hollow/sub/deeper");
       },
       Kind::SkillEmpty, "skills/hollow/ is empty"},
  };
  for (const auto& c : cases) {
    Tree t;
    c.setup(t);
    auto result = scan_staging_dir(t.root);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    // Only the prefix is fixed, and that some text follows it.
    if (c.kind == Kind::TomlParse) {
      EXPECT_TRUE(result.error().message().starts_with("toml parse error: ")) << c.name;
      EXPECT_GT(result.error().message().size(), std::string("toml parse error: ").size());
    } else {
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
  }
}

TEST(StagingScan, UnreadableSkillDirectoryIsIo) {
  // Root can read the directory whatever its mode, so the error under test could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  Tree t;
  t.manifest(false, {"s"});
  t.file("skills/s/locked/a", "a");
  fs::permissions(t.root / "skills/s/locked", fs::perms::none);
  auto result = scan_staging_dir(t.root);
  // Permissions are given back before the assertions, because a failed ASSERT returns at once and
  // the tree could then not be removed.
  fs::permissions(t.root / "skills/s/locked", fs::perms::owner_all);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "io error: Permission denied");
}

// Nothing is left out quietly: a file whose path is longer than PATH_MAX is packed, and an
// entry whose status cannot be read fails the scan, naming it.
TEST(StagingScan, NoSkillFileIsLeftOutQuietly) {
  Tree deep;
  deep.manifest(false, {"s"});
  deep.file("skills/s/a.txt", "a");
  const std::string path = deep.deep_file("skills/s", 24, "deep");
  auto staged = scan_staging_dir(deep.root);
  ASSERT_TRUE(staged) << staged.error().message();
  // The long path is expected as one ordinary entry, sorted before a.txt, with the right digest,
  // so the file must have been opened and hashed too.
  expect_entries(staged->skill_assets[0], "s", {{path, "deep"}, {"a.txt", "a"}});
  // The blob stays in its file, which is found again by its long path.
  EXPECT_EQ(zvsdk_package::testing::blob_bytes(staged->blobs),
            (std::map<std::string, std::string>{{hex("deep"), "deep"}, {hex("a"), "a"}}));

  // The links x and y point at each other, so the status of either cannot be read. That fails the
  // scan, unlike a link to nothing, which is skipped.
  Tree loop;
  loop.manifest(false, {"s"});
  loop.file("skills/s/a.txt", "a");
  loop.link("skills/s/x", "y");
  loop.link("skills/s/y", "x");
  auto result = scan_staging_dir(loop.root);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Io);
  // The message names x, the first of the two in the walk's order.
  EXPECT_EQ(result.error().message(), "io error: " + (loop.root / "skills/s/x").string() +
                                          ": Too many levels of symbolic links");
}

// A skill name must be one directory name under skills/: a name that would walk elsewhere is
// refused, even where the place it names exists and holds files.
TEST(StagingScan, RefusesSkillNamesThatAreNotOneDirectory) {
  // The explicit length keeps the NUL and what follows it; without it the name would end at "a".
  const std::vector<std::string> names = {
      "", ".", "..", "../outside", "a/b", "/abs", std::string("a\0b", 3)};
  for (const auto& name : names) {
    Tree t;
    t.manifest(false, {"ok", "placeholder"});
    // The manifest is written again with the raw name (a NUL goes in as a TOML escape).
    std::string toml_name;
    for (char c : name) toml_name += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    t.file("semantic-module.toml",
           "[module]\nid = \"ob.ai.module.demo\"\nversion = \"0.1.0\"\nkind = \"work\"\n"
           "capabilities = [\"x\"]\nskills = [\"ok\", \"" +
               toml_name +
               "\"]\n[ontology]\ncontext = \"c\"\ntype = \"t\"\n[build]\nwasm = false\n");
    // skills/a/b and outside exist and hold files, so "a/b" and "../outside" are refused for their
    // form and not because nothing is found there.
    t.file("skills/ok/a", "a");
    t.file("skills/a/b/file", "b");
    t.file("outside/file", "o");
    auto result = scan_staging_dir(t.root);
    ASSERT_FALSE(result) << "name: " << name;
    EXPECT_EQ(result.error().kind, Kind::Io) << "name: " << name;
    // Kind::Io also covers other failures, so the start of the message is what shows that the name
    // was the reason.
    EXPECT_TRUE(result.error().message().starts_with("io error: invalid skill name \""))
        << result.error().message();
  }
}

// Links are followed only while they stay inside the staging directory.
TEST(StagingScan, LinksLeadingOutsideAreRefused) {
  // Stands beside the scanned trees and has to outlive the loop, since the links point into it.
  Tree outside;
  // The target exists and can be read, so a refusal can only come from where it lies.
  outside.file("secret/key", "private");
  struct LinkCase {
    const char* name;
    std::function<void(const Tree&)> setup;
    std::string link;  // the link named in the message, relative to the staging root
  };
  const std::vector<LinkCase> cases = {
      {"file link",
       [&](const Tree& t) {
         // "a" sorts before the link, so the scan already has a good file when it meets it; it
         // still fails as a whole and gives no partial result.
         t.file("skills/s/a", "a");
         t.link("skills/s/z-key", outside.root / "secret/key");
       },
       "skills/s/z-key"},
      {"directory link",
       [&](const Tree& t) {
         t.file("skills/s/a", "a");
         t.link("skills/s/dir", outside.root / "secret");
       },
       "skills/s/dir"},
      {"relative link climbing out",
       [&](const Tree& t) {
         t.file("skills/s/a", "a");
         // From skills/s the three steps up lead to skills, to the staging root and to its parent.
         // Both trees have to share that parent for the link to reach the file.
         t.link("skills/s/up", fs::path("../../..") / outside.root.filename() / "secret/key");
       },
       "skills/s/up"},
      {"skill directory itself",
       [&](const Tree& t) { t.link("skills/s", outside.root / "secret"); }, "skills/s"},
  };
  for (const auto& c : cases) {
    Tree t;
    t.manifest(false, {"s"});
    c.setup(t);
    auto result = scan_staging_dir(t.root);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, Kind::Io) << c.name;
    EXPECT_EQ(result.error().message(), "io error: " + (t.root / c.link).string() +
                                            ": symbolic link leads outside the staging directory")
        << c.name;
  }
}

TEST(StagingScan, DirectoryLinkCycleFails) {
  struct CycleCase {
    const char* link;
    const char* target;
    const char* cycle_at;  // where the walk meets a directory already on its path
  };
  // Both links stay inside the staging directory, so the check for links leading outside lets them
  // pass and the cycle check has to stop the walk. In the first row ".." leads from sub back to
  // skills/s. In the second the root is not yet on the walk's path, so the walk goes in through
  // top and skills and stops on meeting s again.
  const std::vector<CycleCase> cases = {
      {"skills/s/sub/loop", "..", "skills/s/sub/loop"},
      // A link to the staging root comes back round to the skill through skills/.
      {"skills/s/top", "../..", "skills/s/top/skills/s"},
  };
  for (const auto& c : cases) {
    Tree t;
    t.manifest(false, {"s"});
    t.file("skills/s/a", "a");
    t.link(c.link, c.target);
    auto result = scan_staging_dir(t.root);
    ASSERT_FALSE(result) << c.link;
    EXPECT_EQ(result.error().message(),
              "io error: directory link cycle at " + (t.root / c.cycle_at).string());
  }
}

// Called on its own, the walk names entries relative to the root however the root is spelled.
TEST(StagingScan, SkillFilesAreRelativeToTheRoot) {
  // No manifest is written: collect_skill_files takes the root and the directory directly and does
  // not read one.
  Tree t;
  t.file("skills/s/a.txt", "a");
  t.file("skills/s/sub/b.txt", "b");
  struct RootCase {
    std::string root;
    std::string dir;
    std::vector<std::string> paths;
  };
  // The first four rows spell the same directory differently, with a trailing slash or a "./",
  // where cutting a text prefix would go wrong. In the last row the walk starts further down, but
  // the name still counts from the root: sub/b.txt, not b.txt.
  const std::vector<RootCase> cases = {
      {"skills/s", "skills/s", {"a.txt", "sub/b.txt"}},
      {"skills/s/", "skills/s", {"a.txt", "sub/b.txt"}},
      {"skills/s", "skills/s/", {"a.txt", "sub/b.txt"}},
      {"skills/./s", "skills/s", {"a.txt", "sub/b.txt"}},
      {"skills/s", "skills/s/sub", {"sub/b.txt"}},
  };
  for (const auto& c : cases) {
    // Fresh outputs for each row, so that entries of an earlier row cannot mix in.
    std::vector<zvsdk_package::model::SkillAssetEntry> entries;
    zvsdk_package::build::staging::BlobSet blobs;
    auto walked = zvsdk_package::build::staging::collect_skill_files(
        t.root / c.root, t.root / c.dir, entries, blobs);
    ASSERT_TRUE(walked) << walked.error().message();
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.path);
    EXPECT_EQ(paths, c.paths) << c.root << " " << c.dir;
  }
}

// Compares blobs by their bytes, because equal content may lie in files of two different trees.
// The descriptors need no check of their own, as the reference files are their written form.
bool same(const StagedModule& a, const StagedModule& b) {
  using zvsdk_package::testing::blob_bytes;
  return a.ref_files == b.ref_files && blob_bytes(a.blobs) == blob_bytes(b.blobs);
}

TEST(StagingScan, SameTreeGivesSameContent) {
  Tree t;
  build_full_tree(t);
  auto first = scan_staging_dir(t.root);
  auto second = scan_staging_dir(t.root);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(same(*first, *second));

  // The same tree created in the opposite order lists differently on most file systems.
  Tree reversed;
  build_full_tree(reversed, true);
  auto third = scan_staging_dir(reversed.root);
  ASSERT_TRUE(third) << third.error().message();
  // The two trees have different roots, so this also shows that no temporary path gets into the
  // reference files.
  EXPECT_TRUE(same(*first, *third));
}

}  // namespace
