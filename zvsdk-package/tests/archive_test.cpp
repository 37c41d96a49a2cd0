/*
 * Checks the package writer and the three reads (read_package, read_package_contents,
 * read_package_stream) against archives assembled by hand from header, entry, blocks, kDirEntries
 * and kEnd. Writer tests call write, which puts out.zvpkg in the fixture's directory and returns
 * its bytes to compare with the hand-built string; many then read the same file back. Reader tests
 * go the other way: they store hand-built, cut or damaged bytes with put and look at the result or
 * the error text. Later tests take blobs from files on disk through source_of, which must run
 * before a test alters the file, and compare streamed reads, recorded by RecordingSink, with full
 * ones. Some tests also run the system's tar program and skip that part when there is none.
 */
#include "zvsdk-package/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/testing/tree.hpp"
#include "zvsdk-package/model.hpp"
#include "zvsdk-package/tar.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zvsdk_package::archive;
using zvsdk_package::model::PackageKind;
using zvsdk_package::model::ZvPackageManifest;
namespace tar = zvsdk_package::tar;

constexpr std::string_view kEmptyDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Only the version varies, so a test that puts two manifests in one archive can tell from the
// version which one a read returned. Calls with equal versions give equal manifests, and the tests
// count on these serialising to the same bytes: write uses this manifest by default, and
// manifest_entry builds the expected entry from it.
ZvPackageManifest demo_manifest(std::string version = "0.1.0") {
  ZvPackageManifest m;
  m.schema_version = "1";
  m.package = {"ob.ai.module.demo", std::move(version), PackageKind::SemanticModule};
  m.capability_scope.capabilities = {"demo.read"};
  m.refs.payload = {"application/json", std::string(kEmptyDigest), 0, "refs/payload.json"};
  return m;
}

// Rounds the length up to a multiple of 512 and fills with NUL bytes. One byte becomes 512, 512
// stays 512, and 513 gives (513 + 511) / 512 = 2 blocks, so 1024. Empty data stays empty: an entry
// of size 0 has a header and no data block.
std::string blocks(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// The size is only what the header claims. Nothing here checks that as much data follows, which
// lets tests build cut-off archives, huge claims and directories with data. The block is copied by
// length because its fields hold NUL bytes.
std::string header(std::string_view name, std::uint64_t size, char typeflag = '0') {
  tar::Block block = tar::make_header(name, typeflag == '5' ? 0755 : 0644, size, typeflag);
  return std::string(block.data(), block.size());
}

// One entry of a hand-built archive: header and padded data.
std::string entry(std::string_view name, std::string_view data, char typeflag = '0') {
  // The header gets the unpadded size. With the padded one, a reader would hand back the padding
  // as part of the content.
  return header(name, data.size(), typeflag) + blocks(std::string(data));
}

// Two zero blocks, the end mark of a tar archive.
const std::string kEnd(1024, '\0');

// The index of the block whose name field is `name`, scanning header positions only loosely:
// every block boundary is looked at.
std::optional<std::size_t> block_named(const std::string& archive, std::string_view name) {
  // A partial block at the end is left out by the loop condition. As data blocks are looked at
  // too, data that begins with the wanted name would match; the first match wins, so tests need
  // names that no earlier block starts with.
  for (std::size_t at = 0; at + 512 <= archive.size(); at += 512) {
    std::string field = archive.substr(at, 100);
    // A name of exactly 100 bytes fills the field and has no NUL. find then gives npos, min picks
    // the field's own size, and the name is kept whole.
    field.resize(std::min(field.find('\0'), field.size()));
    if (field == name) return at / 512;
  }
  return std::nullopt;
}

// Records what a streaming read hands on: the calls in order and the last data of each key.
struct RecordingSink : BlobSink {
  std::vector<std::string> calls;
  std::map<std::string, std::string> data;
  std::string key;

  void begin(std::string_view k, std::uint64_t size) override {
    // Copied because write and end need the key after begin has returned, and a string_view keeps
    // nothing alive.
    key = k;
    calls.push_back("begin " + key + " " + std::to_string(size));
    // Clearing makes a second entry of the same key replace the first, as the last entry wins in
    // the blobs of a full read. It also creates the key for an empty blob, which may get no write
    // call at all.
    data[key].clear();
  }
  // Left out of calls on purpose of comparison: the tests fix the order of begin and end and the
  // joined data, not the number of pieces in which the data arrives.
  void write(std::string_view bytes) override { data[key] += bytes; }
  void end() override { calls.push_back("end " + key); }
};

// GoogleTest builds a new fixture for each TEST_F, so each test works in a directory of its own
// and the fixed file names used below can't meet those of another test.
class PackageArchive : public ::testing::Test {
 protected:
  // A file that can't be read is recorded as a failure and yields an empty string, so the test
  // goes on. ASSERT can't be used here, since it returns without a value and needs a void
  // function.
  std::string bytes_of(const fs::path& path) const {
    auto bytes = support::files::read_file(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes.value_or("");
  }

  // Returns the path so that the call can stand directly inside a read. Tests that pass a name
  // with directories, such as tree/package.json, create those directories first.
  fs::path put(const std::string& name, const std::string& bytes) const {
    fs::path path = dir_ / name;
    EXPECT_TRUE(support::files::write_file_atomic(path, bytes).has_value());
    return path;
  }

  // Writes and returns the archive's bytes.
  std::string write(const RefFiles& refs, const BlobSources* blobs = nullptr,
                    const ZvPackageManifest& manifest = demo_manifest()) const {
    // The name is fixed, so each call replaces the archive of the call before. A test that reads
    // the file back sees the last one written.
    fs::path path = dir_ / "out.zvpkg";
    // A null pointer selects the writer without blobs. An empty map is not the same as null: it
    // still goes through write_package_with_blobs, which lets a test compare the two writers.
    auto ok = blobs ? write_package_with_blobs(manifest, refs, *blobs, path)
                    : write_package(manifest, refs, path);
    // The streamed text is evaluated only when the expectation fails, so error() isn't called on a
    // successful result.
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    return bytes_of(path);
  }

  // Returns standard output alone and drops the exit status. Callers that need more ask the shell
  // for it: 2>&1 adds the error text, and "; echo $?" makes the status the last line.
  std::string run(const std::string& command) const {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
    return out;
  }

  // Must stay declared before dir_. Members are initialised in the order of declaration, and dir_
  // is copied from temp_.path.
  support::testing::TempDir temp_{"zv-archive"};
  const fs::path dir_ = temp_.path;
};

std::string manifest_entry(const ZvPackageManifest& m = demo_manifest()) {
  return entry("package.json", zvsdk_package::model::write_manifest(m));
}

// Three header blocks without data, 1536 bytes, in the order in which the writer puts them.
// Comparisons of whole archives depend on that order; the reads accept the directories anywhere or
// not at all.
const std::string kDirEntries = header("signatures/", 0, '5') + header("attestations/", 0, '5') +
                                header("blobs/sha256/", 0, '5');

TEST_F(PackageArchive, WritesTheGoldenArchiveWhateverTheUserOrMask) {
  const RefFiles refs = {{"b", "b\n"}, {"a.json", "{}"}, {"A", ""}};
  const std::string golden = bytes_of(fs::path(ZV_TEST_DATA) / "archive" / "ordered.zvpkg");
  ASSERT_FALSE(golden.empty());

  // The mask belongs to the whole process, so it is put back before any expectation runs. 0666
  // with the bits of 027 taken away gives the 0640 expected below; the child's 077 gives 0600 in
  // the same way.
  const mode_t old_mask = ::umask(027);
  const std::string first = write(refs);
  const auto perms = fs::status(dir_ / "out.zvpkg").permissions();
  ::umask(old_mask);
  EXPECT_EQ(first, golden);
  EXPECT_EQ(perms, fs::perms(0640));

  // Written in full, block by block: refs in byte order of their names (capitals first), the
  // empty file without a data block, the three directories, the end blocks, nothing after.
  EXPECT_EQ(first, manifest_entry() + header("refs/A", 0) + entry("refs/a.json", "{}") +
                       entry("refs/b", "b\n") + kDirEntries + kEnd);

  // Another user with another mask gets the same bytes; only the permissions differ.
  if (::geteuid() == 0) {
    // Only root can switch to another user, hence the check above. The directory is opened to
    // everyone because the child has to create its file there after giving up root.
    fs::path shared = dir_ / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither returns into the test runner nor runs the
    // fixture's destructors or the exit handlers it inherited from the parent. Its result reaches
    // the parent as the exit code alone.
    if (child == 0) {
      ::umask(077);
      // The group is changed first: once the user is no longer root, setgid to another group would
      // be refused. The && chain stops at the first failure, so the archive is never written under
      // the old identity.
      bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                write_package(demo_manifest(), refs, shared / "other.zvpkg").has_value();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(bytes_of(shared / "other.zvpkg"), golden);
    struct stat st {};
    ASSERT_EQ(::stat((shared / "other.zvpkg").c_str(), &st), 0);
    // Shows that the file really was made by the other user, without which the equal bytes would
    // prove little.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(PackageArchive, EmptyPackageHasSixBlocksBesidesTheManifest) {
  const std::string manifest = zvsdk_package::model::write_manifest(demo_manifest());
  const std::string archive = write({});
  // The six blocks are the manifest's header, the three directory headers and the two end blocks.
  // The manifest's text adds its own size rounded up to whole blocks.
  EXPECT_EQ(archive.size(), 512 * (6 + (manifest.size() + 511) / 512));
  EXPECT_EQ(archive, manifest_entry() + kDirEntries + kEnd);
  // With the blob writer and no blobs: the same bytes.
  const BlobSources none;
  EXPECT_EQ(write({}, &none), archive);
}

TEST_F(PackageArchive, DataIsPaddedToWholeBlocks) {
  const RefFiles refs = {{"e", ""}, {"f", std::string(512, 'f')}, {"g", std::string(513, 'g')}};
  const std::string archive = write(refs);
  auto e = block_named(archive, "refs/e");
  auto f = block_named(archive, "refs/f");
  auto g = block_named(archive, "refs/g");
  auto sig = block_named(archive, "signatures/");
  ASSERT_TRUE(e && f && g && sig);
  EXPECT_EQ(*f, *e + 1);    // no data block for the empty file
  EXPECT_EQ(*g, *f + 2);    // 512 bytes: one block, no padding
  EXPECT_EQ(*sig, *g + 3);  // 513 bytes: two blocks, 511 bytes of padding
  // Block g + 1 is the first data block of refs/g. Its 513 bytes end one byte into the second
  // block, and the 511 bytes left of that block have to be zero.
  EXPECT_EQ(archive.substr(512 * (*g + 1) + 513, 511), std::string(511, '\0'));
  auto read = read_package(dir_ / "out.zvpkg");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The padding must not come back: refs/g is again 513 bytes long, not 1024.
  EXPECT_EQ(read->ref_files, refs);
}

TEST_F(PackageArchive, LongReferenceNamesGetALongNameEntry) {
  const std::string fits(95, 'n');  // refs/ + 95 = 100 bytes
  const std::string long_name(96, 'n');
  {
    const std::string archive = write({{fits, "x"}});
    EXPECT_FALSE(block_named(archive, "././@LongLink"));
    // The 100-byte name fills the header's name field to the last byte, without a closing NUL.
    EXPECT_TRUE(block_named(archive, "refs/" + fits));
  }
  {
    const std::string name = "refs/" + long_name;  // 101 bytes
    const std::string archive = write({{long_name, "x"}});
    // The long-name entry has the type 'L' and a size of 102: 101 bytes of name and the closing
    // NUL. The header after it can hold only the first 100 bytes of the name, and its size of 1
    // belongs to the data "x".
    EXPECT_EQ(archive, manifest_entry() + header("././@LongLink", 102, 'L') + blocks(name + '\0') +
                           header(name.substr(0, 100), 1) + blocks("x") + kDirEntries + kEnd);
  }
  {
    // The long-name data holds the normalised name.
    const std::string messy = "sub//./" + long_name;
    const std::string archive = write({{messy, "y"}});
    auto link = block_named(archive, "././@LongLink");
    ASSERT_TRUE(link);
    // "refs/sub/" and 96 letters make 105 bytes. The first NUL closes the name, the second is
    // padding, 107 bytes in all. Comparing both shows that the name stops there and that "//./"
    // was reduced to one slash, not merely cut.
    EXPECT_EQ(archive.substr(512 * (*link + 1), 107), "refs/sub/" + long_name + '\0' + '\0');
    auto read = read_package(dir_ / "out.zvpkg");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->ref_files, (RefFiles{{"sub/" + long_name, "y"}}));
  }
}

TEST_F(PackageArchive, RefusedNamesLeaveTheOldFileUntouched) {
  const fs::path out = put("out.zvpkg", "the old archive");
  // The message is searched for inside the error's text, so some cases give the whole text and
  // others only the name that has to be in it.
  struct Case {
    RefFiles refs;
    BlobSources blobs;
    std::string message;
  };
  // A '..' component is refused, not resolved, also in the middle or at the end of a name. The
  // keys "x" and "/x" both become refs/x, and as the last entry of a name wins on reading, one of
  // the two files would be lost. The NUL case needs its explicit length of 3, because a string
  // built from the bare literal would end after "a"; the error text shows the byte as a backslash
  // and a zero.
  const std::vector<Case> cases = {
      {{{"../x", "x"}}, {}, "io error: entry name with a '..' component refused: refs/../x"},
      {{{"a", "a"}, {"a/../../x", "x"}}, {}, "refs/a/../../x"},
      {{{"x/..", "x"}}, {}, "refs/x/.."},
      {{{"ok", "x"}},
       {{"../k", "k"}},
       "io error: entry name with a '..' component refused: "
       "blobs/sha256/../k"},
      // Names that would not read back as they were given.
      {{{"", "x"}}, {}, "io error: entry name refs/ names no file under refs/"},
      {{{".", "x"}}, {}, "io error: entry name refs/. names no file under refs/"},
      {{{"ok", "x"}}, {{"", "k"}}, "names no file under blobs/sha256/"},
      {{{"x", "1"}, {"/x", "2"}}, {}, "io error: two entries would be named refs/x"},
      {{{std::string("a\0b", 3), "x"}},
       {},
       "io error: entry name with a NUL byte refused: refs/a\\0b"},
  };
  for (const Case& c : cases) {
    auto ok = write_package_with_blobs(demo_manifest(), c.refs, c.blobs, out);
    ASSERT_FALSE(ok.has_value()) << c.message;
    EXPECT_EQ(ok.error().kind, ArchiveError::Kind::Io);
    EXPECT_NE(ok.error().message().find(c.message), std::string::npos) << ok.error().message();
    EXPECT_EQ(bytes_of(out), "the old archive");
  }
  // The one entry is out.zvpkg itself. A temporary file left behind by one of the failed writes
  // would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  auto no_parent = write_package(demo_manifest(), {}, dir_ / "missing" / "out.zvpkg");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().message(), "io error: No such file or directory");
  // The output is opened before any name is looked at: its failure comes first.
  auto both = write_package(demo_manifest(), {{"../x", "x"}}, dir_ / "missing" / "out.zvpkg");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "io error: No such file or directory");
  // The writer doesn't create missing parent directories, even though it fails only after trying
  // to open the output.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(PackageArchive, LeadingSlashAndDotAreDropped) {
  // All three spellings come out as refs/x in the header, so the key read back is "x" and not the
  // one given. For such keys a write followed by a read doesn't return the same map.
  for (const std::string name : {"/x", "./x", "//./x"}) {
    const std::string archive = write({{name, "data"}});
    EXPECT_EQ(archive, manifest_entry() + entry("refs/x", "data") + kDirEntries + kEnd) << name;
    auto read = read_package(dir_ / "out.zvpkg");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->ref_files, (RefFiles{{"x", "data"}})) << name;
  }
}

TEST_F(PackageArchive, BlobsFollowTheDirectories) {
  // k2 is listed first below, but '1' sorts before 'a', so the archive has to hold k1 first.
  const std::string k1(64, '1'), k2(64, 'a');
  const Blobs blobs = {{k2, std::string(600, 'b')}, {k1, "one"}};
  const RefFiles refs = {{"native_binaries.json", "[]"}};
  // Each string becomes a source held in memory. Tests further down fill the same kind of map with
  // files.
  const BlobSources sources(blobs.begin(), blobs.end());
  const std::string archive = write(refs, &sources);
  EXPECT_EQ(archive, manifest_entry() + entry("refs/native_binaries.json", "[]") + kDirEntries +
                         entry("blobs/sha256/" + k1, "one") +
                         entry("blobs/sha256/" + k2, std::string(600, 'b')) + kEnd);

  // The plain read passes over the blob entries and still returns the manifest and the reference
  // files; keep_blobs, below, is what brings the blobs back.
  auto plain = read_package(dir_ / "out.zvpkg");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->manifest, demo_manifest());
  EXPECT_EQ(plain->ref_files, refs);

  auto full = read_package_contents(dir_ / "out.zvpkg", {.keep_blobs = true});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->ref_files, refs);
  EXPECT_EQ(full->blobs, blobs);
}

TEST_F(PackageArchive, ReadsAnyEntryOrder) {
  const RefFiles refs = {{"a.json", "{}"}, {"b", "bee"}};
  const std::string manifest = manifest_entry();
  const std::string a = entry("refs/a.json", "{}"), b = entry("refs/b", "bee");
  // In two of the three archives a reference file comes before package.json, so a read can't wait
  // for the manifest before it starts to keep files. The second archive has no directory entries
  // at all.
  const std::vector<std::string> archives = {
      manifest + a + b + kDirEntries + kEnd,
      b + a + manifest + kEnd,
      kDirEntries + b + manifest + a + kEnd,
  };
  for (const std::string& archive : archives) {
    auto read = read_package(put("order.zvpkg", archive));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->manifest, demo_manifest());
    EXPECT_EQ(read->ref_files, refs);
  }
}

TEST_F(PackageArchive, ManifestEntries) {
  const std::string refs_only = entry("refs/a", "a") + entry("blobs/sha256/x", "x") + kEnd;
  struct Case {
    const char* what;
    std::string archive;
    std::string result;  // the version read, or the error's text
  };
  // The last manifest wins only if the earlier ones parse: a broken first one fails the read
  // although a good one follows. In the case of other names the content "{" is the probe. If
  // ./package.json or pkg/package.json were taken for the manifest, the result would be a JSON
  // error and not the missing manifest.
  const std::vector<Case> cases = {
      {"the last manifest wins",
       manifest_entry(demo_manifest("1")) + manifest_entry(demo_manifest("2")) + kEnd, "2"},
      {"an invalid first manifest fails", entry("package.json", "{") + manifest_entry() + kEnd,
       "json error:"},
      // (A link, device, directory or FIFO type with data is refused by the tar layer.)
      {"the manifest's type is not looked at",
       entry("package.json", zvsdk_package::model::write_manifest(demo_manifest("3")), '7') + kEnd,
       "3"},
      {"empty file", "", "missing package.json in archive"},
      {"zero blocks only", kEnd, "missing package.json in archive"},
      {"reference files only", refs_only, "missing package.json in archive"},
      {"other names", entry("./package.json", "{") + entry("pkg/package.json", "{") + kEnd,
       "missing package.json in archive"},
  };
  for (const Case& c : cases) {
    auto read = read_package(put("m.zvpkg", c.archive));
    std::string got = read ? read->manifest.package.version : read.error().message();
    // Only the beginning is compared, so "json error:" stands for any parser message.
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.what << ": " << got;
  }
}

TEST_F(PackageArchive, KeepsOnlyRegularFilesUnderRefs) {
  // Of these entries the directory, the type '2' links and the name ./refs/x are dropped, since a
  // name must begin with refs/ exactly. Type NUL counts as a regular file, as '0' does, and the
  // second refs/dup replaces the first. The name refs/../up is returned as it stands: the read
  // doesn't check keys, so code that turns them into paths has to do so, for instance with
  // is_safe_relative_key.
  const std::string archive =
      manifest_entry() + entry("refs/", "empty name") + header("refs/sub/", 0, '5') +
      entry("refs/x", "", '2') + entry("./refs/x", "dot") + entry("refs/sub/x", "nested") +
      entry("refs/nul", "nul type", '\0') + entry("refs/dup", "first") +
      entry("refs/dup", "second") + entry("refs/\xff.json", "lossy") +
      entry("refs/../up", "unchecked") + entry("blobs/sha256/", "empty key") +
      entry("blobs/sha256/k", "blob") + entry("blobs/sha256/l", "", '2') +
      entry("signatures/s", "sig") + kEnd;
  // The byte FF is not valid UTF-8, and the read replaces it with U+FFFD, whose UTF-8 form is EF
  // BF BD. The key therefore differs from the bytes in the archive.
  const RefFiles expected = {{"sub/x", "nested"},
                             {"nul", "nul type"},
                             {"dup", "second"},
                             {"\xEF\xBF\xBD.json", "lossy"},
                             {"../up", "unchecked"}};
  const fs::path path = put("kinds.zvpkg", archive);
  auto read = read_package(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->ref_files, expected);

  // The fuller read keeps the blobs and the empty keys as well.
  auto full = read_package_contents(path, {.keep_blobs = true, .keep_empty_keys = true});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  RefFiles with_empty = expected;
  // keep_empty_keys covers both maps: the entry refs/ appears here under the empty key, and
  // blobs/sha256/ does so among the blobs.
  with_empty[""] = "empty name";
  EXPECT_EQ(full->ref_files, with_empty);
  EXPECT_EQ(full->blobs, (Blobs{{"", "empty key"}, {"k", "blob"}}));
}

// The digest covers every byte of the file: skipped entries, the end blocks and whatever
// follows them, read in the same pass as the entries.
TEST_F(PackageArchive, DigestOfTheWholeFileFromTheSamePass) {
  // The large signature and the entry "other" are in neither map, and the text after kEnd is not a
  // whole block. A read that jumped over skipped data or stopped at the end blocks would give a
  // different digest.
  const std::string archive = manifest_entry() + entry("signatures/s", std::string(70000, 's')) +
                              entry("refs/a", "a") + entry("blobs/sha256/b", "b") +
                              entry("other", std::string(3000, 'o')) + kEnd + "trailing bytes";
  const fs::path path = put("digest.zvpkg", archive);
  auto read = read_package_contents(path, {.keep_blobs = true, .file_digest = true});
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->file_digest, support::digest::sha256_digest(archive));
  EXPECT_EQ(read->ref_files, (RefFiles{{"a", "a"}}));
  EXPECT_EQ(read->blobs, (Blobs{{"b", "b"}}));

  auto plain = read_package_contents(path, {.keep_blobs = true});
  ASSERT_TRUE(plain.has_value());
  // Without file_digest the field stays empty.
  EXPECT_EQ(plain->file_digest, "");

  // A skipped entry that runs past the end is still found cut off while hashing.
  const std::string cut = manifest_entry() + header("other", 4096) + "short";
  auto failed = read_package_contents(put("cut.zvpkg", cut), {.file_digest = true});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "io error: archive ends inside the data of entry other");
}

TEST_F(PackageArchive, CutOffArchives) {
  const RefFiles refs = {{"r", std::string(700, 'r')}};
  const BlobSources blobs = {{std::string(64, 'b'), std::string(600, 'b')}};
  const std::string archive = write(refs, &blobs);
  const std::size_t manifest_size = zvsdk_package::model::write_manifest(demo_manifest()).size();
  // Each offset adds a header block and the data rounded up to whole blocks. If the manifest's
  // text had 600 bytes, manifest_end would be 512 + 1024 = 1536, ref_end 1536 + 512 + 1024 = 3072
  // (700 bytes take two blocks), and dirs_end 3072 + 1536 = 4608.
  const std::size_t manifest_end = 512 + (manifest_size + 511) / 512 * 512;
  const std::size_t ref_end = manifest_end + 512 + 1024;
  const std::size_t dirs_end = ref_end + 3 * 512;
  struct Case {
    const char* what;
    std::size_t length;
    std::string result;  // "ok" with the number of reference files, or the error's start
  };
  // A cut between two entries is accepted even without end blocks. A cut in the manifest's text
  // shows up as a JSON error, one in its padding as an I/O error. The padding case needs at least
  // two bytes of padding: if a change to demo_manifest made its text end at a block's end or one
  // byte before it, that cut would fall elsewhere. The last case leaves one whole zero block and
  // 412 bytes of the second, which is enough to end the archive.
  const std::vector<Case> cases = {
      {"after the manifest entry", manifest_end, "ok 0"},
      {"after the reference file", ref_end, "ok 1"},
      {"after the directories", dirs_end, "ok 1"},
      {"after the blob", dirs_end + 512 + 1024, "ok 1"},
      {"inside the first header", 100,
       "io error: archive ends inside the header block at offset 0"},
      {"inside the manifest text", 512 + manifest_size / 2, "json error:"},
      {"inside the manifest padding", 512 + manifest_size + 1,
       "io error: archive ends inside the data of entry package.json"},
      {"inside the reference header", manifest_end + 511, "io error: archive ends inside"},
      {"inside the reference data", manifest_end + 512 + 600,
       "io error: archive ends inside the data of entry refs/r"},
      {"inside a skipped blob", dirs_end + 512 + 100,
       "io error: archive ends inside the data of entry blobs/sha256/"},
      {"inside the end blocks", archive.size() - 100, "ok 1"},
  };
  for (const Case& c : cases) {
    const fs::path path = put("cut.zvpkg", archive.substr(0, c.length));
    auto read = read_package(path);
    std::string got =
        read ? "ok " + std::to_string(read->ref_files.size()) : read.error().message();
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.what << ": " << got;
    // The streaming read, which reads the blobs, comes to the same.
    RecordingSink sink;
    auto streamed = read_package_stream(path, {}, sink);
    got = streamed ? "ok " + std::to_string(streamed->ref_files.size())
                   : streamed.error().package.message();
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.what << ", streamed: " << got;
  }
}

TEST_F(PackageArchive, InputThatIsNotTar) {
  // At 700 bytes the input fills the first block, so it can't be refused merely for being too
  // short, as the text in the first case is. The block of zeros in the third case reads as the end
  // of an empty archive, which leaves only the manifest missing.
  std::string zip = "PK\x03\x04";
  zip.resize(700, 'z');
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"hello, not an archive\n", "io error: archive ends inside the header block at offset 0"},
      {zip, "io error: "},
      {std::string(512, '\0'), "missing package.json in archive"},
  };
  for (const Case& c : cases) {
    auto read = read_package(put("in.zvpkg", c.bytes));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message().substr(0, c.message.size()), c.message)
        << read.error().message();
  }
  auto missing = read_package(dir_ / "missing.zvpkg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory");
}

TEST_F(PackageArchive, GnuTarListsAndExtractsWhatIsWritten) {
  if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar program";
  // With refs/ in front this name has 125 bytes, so tar has to understand the long-name entry to
  // list and extract the file under its full name.
  const std::string long_name = std::string(120, 'l');
  const RefFiles refs = {{"a.json", "{}"}, {long_name, "long"}};
  const BlobSources blobs = {{std::string(64, 'c'), "blob"}};
  write(refs, &blobs);
  const std::string path = (dir_ / "out.zvpkg").string();
  // The time zone and numeric owners make the listing the same on every machine. The expected
  // lines show that the writer stores owner 0, group 0 and time 0, not those of the user who runs
  // it.
  const std::string listing = run("TZ=UTC tar --numeric-owner -tvf " + path + " 2>&1");
  const std::size_t manifest_size = zvsdk_package::model::write_manifest(demo_manifest()).size();
  auto line = [](const char* mode, std::size_t size, const std::string& name) {
    char size_text[32];
    // tar lines up owner and size in a common column; after "0/0" the size takes 16 places, so a
    // size of 4 is printed as 15 spaces and the digit.
    std::snprintf(size_text, sizeof size_text, "%16zu", size);
    return std::string(mode) + " 0/0" + size_text + " 1970-01-01 00:00 " + name + "\n";
  };
  EXPECT_EQ(listing,
            line("-rw-r--r--", manifest_size, "package.json") +
                line("-rw-r--r--", 2, "refs/a.json") + line("-rw-r--r--", 4, "refs/" + long_name) +
                line("drwxr-xr-x", 0, "signatures/") + line("drwxr-xr-x", 0, "attestations/") +
                line("drwxr-xr-x", 0, "blobs/sha256/") +
                line("-rw-r--r--", 4, "blobs/sha256/" + std::string(64, 'c')));

  fs::create_directories(dir_ / "x");
  // The result is "0" alone only if tar succeeded and printed nothing, since a warning would come
  // before the status.
  ASSERT_EQ(run("tar -xf " + path + " -C " + (dir_ / "x").string() + " 2>&1; echo $?"), "0\n");
  EXPECT_EQ(bytes_of(dir_ / "x" / "refs" / long_name), "long");
  EXPECT_EQ(bytes_of(dir_ / "x" / "blobs" / "sha256" / std::string(64, 'c')), "blob");
  EXPECT_EQ(bytes_of(dir_ / "x" / "package.json"),
            zvsdk_package::model::write_manifest(demo_manifest()));
}

TEST_F(PackageArchive, ReadsArchivesThatGnuTarWrites) {
  if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar program";
  // Long names in each format: GNU long-name entries (gnu), PAX path records (posix, for a
  // component too long to split) and the POSIX prefix (ustar and posix, for a splittable one).
  const std::string deep = "d" + std::string(60, 'e') + "/" + std::string(60, 'f') + ".json";
  // Here a single component has 120 bytes, and there is no slash at which it could be split. The
  // other name, at 132 bytes with refs/, splits at its last slash into a prefix of 66 bytes and a
  // name of 65, which the ustar fields can hold.
  const std::string wide = std::string(120, 'w');
  const fs::path tree = dir_ / "tree";
  // The wide file has a tree of its own because the command archives the whole of tree/refs, and
  // with the file in there the ustar run would fail.
  const fs::path extra = dir_ / "extra";
  fs::create_directories(tree / "refs" / deep.substr(0, deep.find('/')));
  fs::create_directories(extra / "refs");
  put("tree/package.json", zvsdk_package::model::write_manifest(demo_manifest()));
  put("tree/refs/" + deep, "deep");
  put("tree/refs/short", "short");
  put("extra/refs/" + wide, "wide");
  for (const std::string format : {"gnu", "posix", "ustar"}) {
    const fs::path out = dir_ / (format + ".tar");
    std::string command = "tar --format=" + format + " -cf " + out.string() + " -C " +
                          tree.string() + " package.json refs";
    RefFiles expected = {{deep, "deep"}, {"short", "short"}};
    if (format != "ustar") {  // ustar cannot hold a name component over 100 bytes
      command += " -C " + extra.string() + " refs/" + wide;
      expected[wide] = "wide";
    }
    ASSERT_EQ(run(command + " 2>&1; echo $?"), "0\n") << format;
    auto read = read_package(out);
    ASSERT_TRUE(read.has_value()) << format << ": " << read.error().message();
    EXPECT_EQ(read->manifest, demo_manifest()) << format;
    EXPECT_EQ(read->ref_files, expected) << format;
  }
}

// A PAX extended header that gives the next entry `size` bytes.
std::string pax_size_header(std::uint64_t size) {
  std::string records = " size=" + std::to_string(size) + "\n";
  // The length at the front of a PAX record counts its own digits too, so it is found by trying
  // upwards. For a size of 2048 the rest has 11 bytes: 12 fails, as 2 + 11 = 13, and 13 fits,
  // giving "13 size=2048" and a newline.
  std::size_t length = records.size() + 1;
  while (std::to_string(length).size() + records.size() != length) ++length;
  records = std::to_string(length) + records;
  return header("PaxHeaders/x", records.size(), 'x') + blocks(records);
}

// A member whose size only a PAX record gives (its header says 0), its data the entry of a
// second package.json: the tar tools see package A and a reference file holding that entry, and
// so does every read here; none takes package B from the data.
TEST_F(PackageArchive, DataSizedByAPaxRecordHidesNoSecondPackage) {
  const std::string package_b = manifest_entry(demo_manifest("2.0.0-b"));
  // A read that believed the header's 0 would take the first block of package_b for the next
  // header, meet a second package.json and, as the last one wins, return version 2.0.0-b.
  // package_b consists of whole blocks, so the directory entries after it stay aligned.
  const std::string archive = manifest_entry(demo_manifest("1.0.0-a")) +
                              pax_size_header(package_b.size()) + header("refs/payload.json", 0) +
                              package_b + kDirEntries + kEnd;
  const fs::path path = put("two.zvpkg", archive);
  auto read = read_package(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->manifest, demo_manifest("1.0.0-a"));
  EXPECT_EQ(read->ref_files, (RefFiles{{"payload.json", package_b}}));
  auto full = read_package_contents(path, {.keep_blobs = true});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->manifest, demo_manifest("1.0.0-a"));
  RecordingSink sink;
  auto streamed = read_package_stream(path, {}, sink);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().package.message();
  EXPECT_EQ(streamed->manifest, demo_manifest("1.0.0-a"));
  EXPECT_EQ(streamed->ref_files, read->ref_files);

  // A plain return, not a skip: the checks above have already run and should count without tar as
  // well.
  if (std::system("tar --version >/dev/null 2>&1") != 0) return;
  EXPECT_EQ(run("tar -tf " + path.string() + " 2>&1"),
            "package.json\nrefs/payload.json\nsignatures/\nattestations/\nblobs/sha256/\n");
}

// A directory entry with data: the tar tools read the entries in it (here a second package.json)
// as entries of the archive; every read here refuses it.
TEST_F(PackageArchive, DirectoryWithDataIsRefused) {
  const std::string hidden = manifest_entry(demo_manifest("2.0.0-b"));
  const std::string archive = manifest_entry(demo_manifest("1.0.0-a")) +
                              header("signatures/", hidden.size(), '5') + hidden + kEnd;
  const fs::path path = put("hidden.zvpkg", archive);
  const std::string message = fmt::format(
      "io error: signatures/: a link, device, directory or FIFO entry carries {} bytes of data",
      hidden.size());
  auto read = read_package(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), message);
  RecordingSink sink;
  auto streamed = read_package_stream(path, {}, sink);
  ASSERT_FALSE(streamed.has_value());
  // A fault in the archive's content has the kind Package and carries the same error text as the
  // full read. The kind Read is for files that can't be read at all.
  EXPECT_EQ(streamed.error().kind, StreamError::Kind::Package);
  EXPECT_EQ(streamed.error().package.message(), message);

  if (std::system("tar --version >/dev/null 2>&1") != 0) return;
  EXPECT_EQ(run("tar -tf " + path.string() + " 2>&1"), "package.json\nsignatures/\npackage.json\n");
}

// GNU tar's sparse entries, in the gnu format (type "S") and the posix format (GNU.sparse.
// records): their data is not the file's content, so they are refused by the name tar shows.
TEST_F(PackageArchive, SparseEntriesAreRefused) {
  if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar program";
  fs::create_directories(dir_ / "tree" / "refs");
  put("tree/package.json", zvsdk_package::model::write_manifest(demo_manifest()));
  {
    support::files::Fd fd(
        ::open((dir_ / "tree" / "refs" / "holes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    // Four bytes at 2 MiB in a file that is then extended to 4 MiB leave a hole on either side of
    // the data.
    ASSERT_EQ(::pwrite(fd.get(), "data", 4, 2 << 20), 4);
    ASSERT_EQ(::ftruncate(fd.get(), 4 << 20), 0);
  }
  int sparse_formats = 0;
  for (const std::string format : {"gnu", "posix"}) {
    const fs::path out = dir_ / (format + ".tar");
    ASSERT_EQ(run("tar -S --format=" + format + " -cf " + out.string() + " -C " +
                  (dir_ / "tree").string() + " package.json refs/holes 2>&1; echo $?"),
              "0\n");
    // tar makes a sparse entry only where the file system keeps the holes.
    const std::string bytes = bytes_of(out);
    const auto holes = block_named(bytes, "refs/holes");
    // Byte 156 of a header block is the type flag. In the posix format the sign is a PAX record in
    // front of the entry, so the whole archive is searched for it. The null check on holes must
    // come first, since the name might not be found.
    const bool sparse = format == "gnu" ? holes && bytes[512 * *holes + 156] == 'S'
                                        : bytes.find("GNU.sparse.") != std::string::npos;
    if (!sparse) continue;
    ++sparse_formats;
    const std::string message =
        "io error: sparse entry refs/holes refused; archive it without sparse detection (GNU tar "
        "without -S, bsdtar --no-read-sparse)";
    auto read = read_package(out);
    ASSERT_FALSE(read.has_value()) << format;
    EXPECT_EQ(read.error().message(), message) << format;
    RecordingSink sink;
    auto streamed = read_package_stream(out, {}, sink);
    ASSERT_FALSE(streamed.has_value()) << format;
    EXPECT_EQ(streamed.error().package.message(), message) << format;
  }
  if (sparse_formats == 0) GTEST_SKIP() << "the file system keeps no holes: no sparse entry made";
}

// A long-name entry that claims 1 GiB, in a sparse file that holds that much: refused before any
// room is taken for the name.
TEST_F(PackageArchive, HugeLongNameClaimTakesNoMemory) {
  // 1 << 30 is the 1073741824 that the child looks for in the error text.
  const std::uint64_t claim = std::uint64_t{1} << 30;
  const fs::path path = dir_ / "claim.zvpkg";
  {
    const std::string head = manifest_entry() + header("././@LongLink", claim, 'L');
    support::files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The file is extended over the whole claim and the end blocks, so the claim is true of the
    // file. The refusal then has to come from the limit on extended headers and not from the data
    // ending early.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(head.size() + claim + 1024)), 0);
  }
  // Read in a child, whose peak memory is its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto read = read_package(path);
    ::_exit(!read && read.error().message() ==
                         "io error: extended header of 1073741824 bytes exceeds 1 MiB"
                ? 0
                : 1);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child, so memory used by other tests doesn't count. Linux
  // gives ru_maxrss in KiB: the limit is 256 MiB, far below the claimed 1 GiB but with room for
  // what the child takes over from the test process.
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the read did not refuse the claim";
  EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "peak memory in KiB";
}

TEST(PackageArchiveKeys, SafeRelativeKeys) {
  // Only whole components count, so "a..b" and ".hidden" pass while "a/.." doesn't. The check is
  // stricter than the writer, which accepts "/abs" or "./x" and drops the extra part: here a key
  // must already be in its reduced form. "a/" and "a//b" fail because of an empty component.
  const std::pair<std::string_view, bool> cases[] = {
      {"sbom.spdx.json", true},
      {"sub/x.json", true},
      {"a..b", true},
      {".hidden", true},
      {"", false},
      {"/abs", false},
      {"../x", false},
      {"a/../b", false},
      {"a/..", false},
      {"./x", false},
      {"a/./b", false},
      {"a//b", false},
      {"a/", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& [key, safe] : cases) EXPECT_EQ(is_safe_relative_key(key), safe) << key;
}

TEST(PackageArchiveErrors, TextAndDebugForms) {
  const ArchiveError io{ArchiveError::Kind::Io, "Permission denied"};
  const ArchiveError json{ArchiveError::Kind::Json, "missing field `kind`"};
  // The text is empty because this kind has a fixed message, and its debug form has no brackets.
  const ArchiveError missing{ArchiveError::Kind::MissingManifest, {}};
  EXPECT_EQ(io.message(), "io error: Permission denied");
  EXPECT_EQ(json.message(), "json error: missing field `kind`");
  EXPECT_EQ(missing.message(), "missing package.json in archive");
  EXPECT_EQ(io.debug(), "Io(Permission denied)");
  EXPECT_EQ(missing.debug(), "MissingManifest");
}

// On a 32-bit build an entry can claim more bytes than the address space holds, and the file
// can really hold them: the read must refuse it, not cut it short.
TEST_F(PackageArchive, EntryLargerThanMemoryIsRefused) {
  if (sizeof(std::size_t) == 8) {
    GTEST_SKIP() << "needs a 32-bit build: a 5 GiB entry fits a 64-bit address space";
  }
  // 5 GiB is 5368709120, more than the 4294967296 bytes that 32 bits can address. Cut down to a
  // 32-bit size it would become 1 GiB, and the read would return a shortened file as if it were
  // whole; the size must be checked before it is narrowed.
  const std::uint64_t size = std::uint64_t{5} << 30;
  const fs::path path = dir_ / "big.zvpkg";
  {
    const std::string head = manifest_entry() + header("refs/big", size);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // A sparse file: the data and the end blocks exist without taking disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(head.size() + size + 1024)), 0);
    ::close(fd);
  }
  auto read = read_package(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "io error: entry refs/big of 5368709120 bytes is larger than this process can hold "
            "in memory");
  // Skipping it is fine: only the manifest is wanted when the entry is not a reference file.
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string skipped = header("blobs/sha256/big", size);
    // Overwrites the header of refs/big in place: it begins where the manifest entry ends. The
    // claimed size is the same, so the rest of the file still fits and only the name, and with it
    // the need to hold the data, changes.
    ASSERT_EQ(::pwrite(fd, skipped.data(), 512, static_cast<off_t>(manifest_entry().size())), 512);
    ::close(fd);
  }
  auto skipped = read_package(path);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
  EXPECT_EQ(skipped->manifest, demo_manifest());
}

}  // namespace

namespace {

using zvsdk_package::content::FileIdentity;
using zvsdk_package::content::FileSource;

// Takes the file's identity at this moment, and the writer later compares the file with it. Tests
// that change a file must therefore call this first. The identity comes from the opened
// descriptor, and open_path is used because one test passes a path longer than PATH_MAX.
FileSource source_of(const fs::path& path) {
  struct stat st {};
  auto fd = support::files::open_path(path, O_RDONLY);
  EXPECT_TRUE(fd && ::fstat(fd->get(), &st) == 0);
  return FileSource{path.native(), FileIdentity::of(st)};
}

// The letters run a, h, o, v, c and so on, and repeat after 26 bytes because 7 and 26 have no
// common factor. No power of two is a multiple of 26, so a block of such a size copied to the
// wrong place shows up in a comparison.
std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
  return data;
}

// Blobs in files give the archive that the same bytes held in memory give: large, small, empty
// and sparse files, and one whose path is longer than PATH_MAX.
TEST_F(PackageArchive, BlobsInFilesAreCopiedWhole) {
  support::testing::Tree tree("zv-archive-files");
  const std::string big = patterned(3 << 20), small = "small blob";
  tree.file("big", big);
  tree.file("small", small);
  tree.file("empty", "");
  const std::string deep = tree.deep_file("deep", 24, "deep blob");
  const std::uint64_t sparse_size = std::uint64_t{8} << 20;
  {
    support::files::Fd fd(::open((tree.root / "sparse").c_str(), O_WRONLY | O_CREAT, 0644));
    // Three bytes at the end of 8 MiB; everything before them is a hole, which reads as zeros, as
    // the string below spells out.
    ASSERT_EQ(::pwrite(fd.get(), "end", 3, static_cast<off_t>(sparse_size - 3)), 3);
  }
  std::string sparse(static_cast<std::size_t>(sparse_size), '\0');
  sparse.replace(sparse.size() - 3, 3, "end");

  const Blobs held = {{std::string(64, '1'), big},
                      {std::string(64, '2'), small},
                      {std::string(64, '3'), ""},
                      {std::string(64, '4'), "deep blob"},
                      {std::string(64, '5'), sparse}};
  const BlobSources in_files = {{std::string(64, '1'), source_of(tree.root / "big")},
                                {std::string(64, '2'), source_of(tree.root / "small")},
                                {std::string(64, '3'), source_of(tree.root / "empty")},
                                {std::string(64, '4'), source_of(tree.root / "deep" / deep)},
                                {std::string(64, '5'), source_of(tree.root / "sparse")}};
  const RefFiles refs = {{"skill_assets.json", "[]"}};
  const BlobSources in_memory(held.begin(), held.end());
  const std::string from_memory = write(refs, &in_memory);
  // Has to be the second of the two writes: the read and the stat below look at out.zvpkg, which
  // must be the archive made from files.
  const std::string from_files = write(refs, &in_files);
  // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both archives, many megabytes, on
  // failure.
  EXPECT_TRUE(from_files == from_memory);
  auto back = read_package_contents(dir_ / "out.zvpkg", {.keep_blobs = true});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->blobs == held);
  // The hole of the sparse file stays a hole of the archive.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out.zvpkg").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size. Fewer bytes
  // allocated than the file is long means that it has holes.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, static_cast<std::uint64_t>(st.st_size));
}

// A blob file that is not what was scanned when the writer comes to it fails the write, naming
// the file, and leaves no archive: the earlier file at the output stays as it was.
TEST_F(PackageArchive, BlobFileChangedAfterTheScanFailsTheWrite) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  // Between them the cases change the size, the time, the file behind the path, and its existence
  // or type. The replacement has the same text and size as the original and is still refused, so
  // equal content is not enough to pass.
  const std::vector<Case> cases = {
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, 3); }},
      {"rewritten in place, same size",
       [](const fs::path& p) {
         // Opened for reading and writing, the file is not truncated: seven of its 16 bytes are
         // overwritten, and both its size and its place on disk stay the same. Only the time can
         // give the change away.
         std::fstream(p, std::ios::in | std::ios::out) << "CHANGED";
         // Force a later time: a rewrite within one clock tick keeps the old one.
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"replaced by another file",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".new") << "original content";
         fs::rename(p.string() + ".new", p);
       }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"replaced by a directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
  };
  for (const Case& c : cases) {
    support::testing::Tree tree("zv-archive-changed");
    tree.file("first", "first blob");
    tree.file("second", "original content");
    // Both sources are taken before the change, as a scan would. The file under key 'a' is left
    // alone and comes first, so the writer meets the fault only at the second blob.
    const BlobSources blobs = {{std::string(64, 'a'), source_of(tree.root / "first")},
                               {std::string(64, 'b'), source_of(tree.root / "second")}};
    c.change(tree.root / "second");
    const fs::path out = put("out.zvpkg", "the old archive");
    auto ok = write_package_with_blobs(demo_manifest(), {}, blobs, out);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().kind, ArchiveError::Kind::Io) << c.name;
    EXPECT_EQ(ok.error().message(), "io error: " + (tree.root / "second").string() +
                                        ": file changed after it was scanned")
        << c.name;
    EXPECT_EQ(bytes_of(out), "the old archive") << c.name;
    // Counts what is in the archive's directory, where only the old file may be left. The blob
    // files are in a Tree of their own and don't count.
    EXPECT_EQ(temp_.entries(), 1u) << c.name;
  }
}

// Many small blob files, read ahead while earlier ones are written, among blobs in memory and
// a large file: the archive is the one the same bytes held in memory give, and of two files
// changed after the scan the one whose key comes first is reported.
TEST_F(PackageArchive, ManySmallBlobFilesAreWrittenInKeyOrder) {
  support::testing::Tree tree("zv-archive-many");
  Blobs held;
  BlobSources in_files;
  for (int i = 0; i < 700; ++i) {
    // Padded with zeros to 64 hexadecimal digits, so that the keys sort in the order of i.
    const std::string key = fmt::format("{:064x}", i);
    // The sizes run from 0 up to below 5000 bytes in mixed order, with blob 0 empty. The one of
    // 200000 bytes sits in the middle, so small files come both before and after it.
    const std::string data =
        i == 350 ? patterned(200000) : patterned(static_cast<std::size_t>(i * 37 % 5000));
    // Seven blobs, 7, 107 and so on to 607, are held in memory, so the writer has to switch
    // between the two kinds of source and still keep the order.
    if (i % 100 == 7) {
      held[key] = data;
      in_files[key] = data;
      continue;
    }
    const std::string name = fmt::format("d{}/f{}", i % 9, i);
    tree.file(name, data);
    held[key] = data;
    in_files[key] = source_of(tree.root / name);
  }
  const RefFiles refs = {{"skill_assets.json", "[]"}};
  const BlobSources in_memory(held.begin(), held.end());
  EXPECT_TRUE(write(refs, &in_files) == write(refs, &in_memory));

  // 601 is changed first, but 402 comes first by key and has to be the one reported, even if
  // reading ahead finds the other fault sooner. 402 % 9 is 6, which gives the path d6/f402
  // expected below.
  for (const int later : {601, 402}) {
    std::ofstream(tree.root / fmt::format("d{}/f{}", later % 9, later), std::ios::app) << "more";
  }
  const fs::path out = put("out.zvpkg", "the old archive");
  auto ok = write_package_with_blobs(demo_manifest(), refs, in_files, out);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "io error: " + (tree.root / "d6/f402").string() +
                                      ": file changed after it was scanned");
  EXPECT_EQ(bytes_of(out), "the old archive");
}

}  // namespace

namespace {

// The streaming read gives what the full read gives, however the archive is laid out: the last
// package.json and the last entry of a name win, empty keys are kept as asked, the sink gets
// every blob entry's data, and the digests are those of the whole file and of each blob.
TEST_F(PackageArchive, StreamedReadGivesWhatTheFullReadGives) {
  const Blobs blobs = {{std::string(64, 'a'), std::string(300000, 'a')}, {"k", "kept"}};
  const BlobSources sources(blobs.begin(), blobs.end());
  write({{"sbom.spdx.json", "{}"}}, &sources);
  const std::string written = bytes_of(dir_ / "out.zvpkg");
  // Key k holds "first" and then "second", refs/x holds "old" and then "new", and version 0.0.1
  // comes before the default manifest. A read that kept the first of any pair would differ from
  // the full read or from demo_manifest.
  const std::string reordered =
      entry("blobs/sha256/k", "first") + entry("refs/x", "old") +
      entry("package.json", zvsdk_package::model::write_manifest(demo_manifest("0.0.1"))) +
      entry("blobs/sha256/big", std::string(70000, 'b')) + entry("refs/x", "new") +
      entry("refs/", "empty ref") + entry("blobs/sha256/", "empty blob") + manifest_entry() +
      entry("blobs/sha256/k", "second") + entry("signatures/skipped", std::string(5000, 's')) +
      kEnd + "trailing bytes";
  for (const std::string& archive : {written, reordered}) {
    const fs::path path = put("stream.zvpkg", archive);
    for (const bool empty_keys : {false, true}) {
      const ReadRules rules{.keep_blobs = true, .keep_empty_keys = empty_keys, .file_digest = true};
      auto full = read_package_contents(path, rules);
      ASSERT_TRUE(full) << full.error().message();
      RecordingSink sink;
      auto streamed = read_package_stream(path, rules, sink);
      ASSERT_TRUE(streamed) << streamed.error().package.message();
      EXPECT_EQ(streamed->manifest, full->manifest);
      EXPECT_EQ(streamed->manifest, demo_manifest());
      EXPECT_EQ(streamed->ref_files, full->ref_files);
      EXPECT_EQ(streamed->file_digest, support::digest::sha256_digest(archive));
      // Holds for both settings of keep_empty_keys: the blob with the empty key is given to the
      // sink only when empty keys are kept, just as it is in the full read's map only then.
      EXPECT_EQ(sink.data, full->blobs);
      std::map<std::string, StreamedBlob> expected;
      for (const auto& [key, bytes] : full->blobs) {
        // Size and digest are those of the last entry of a key, so for k they describe "second",
        // with 6 bytes.
        expected[key] = {bytes.size(), support::digest::sha256_digest(bytes)};
      }
      EXPECT_EQ(streamed->blobs, expected);
    }
  }
  // Each entry of a key is handed on in turn, whole.
  RecordingSink sink;
  ASSERT_TRUE(read_package_stream(put("stream.zvpkg", reordered), {}, sink));
  // The entry with the empty key doesn't appear, as the default rules leave it out. Both entries
  // of k do: a sink that stores blobs by key has to let the later one replace the earlier.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"begin k 5", "end k", "begin big 70000",
                                                  "end big", "begin k 6", "end k"}));
}

// Failures, and which comes first: a file that cannot be read is the system's error; what the
// file holds fails as the full read fails, a damaged header after every blob included; a cut
// inside a blob hands on what there is of it.
TEST_F(PackageArchive, StreamedReadFailures) {
  RecordingSink sink;
  auto missing = read_package_stream(dir_ / "missing.zvpkg", {}, sink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StreamError::Kind::Read);
  // The system's text stands alone here, without the "io error: " that message() puts in front for
  // errors in the archive.
  EXPECT_EQ(missing.error().io.text, "No such file or directory");

  auto directory = read_package_stream(dir_, {.regular_file_only = true}, sink);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, StreamError::Kind::Read);

  std::string damaged = header("blobs/sha256/late", 4);
  // Only the name's first byte changes, while the checksum field keeps the sum of the old bytes.
  damaged[0] = 'X';  // the checksum no longer matches
  const std::string blob = entry("blobs/sha256/b", "blob");
  struct Case {
    const char* what;
    std::string archive;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"damaged header after the blobs", manifest_entry() + blob + damaged + kEnd,
       "io error: header checksum mismatch in the block at offset "},
      {"a bad manifest before a good one",
       entry("package.json", "{") + blob + manifest_entry() + kEnd, "json error: "},
      {"no manifest", blob + kEnd, "missing package.json in archive"},
      {"cut inside a blob", manifest_entry() + header("blobs/sha256/cut", 1000) + "part",
       "io error: archive ends inside the data of entry blobs/sha256/cut"},
  };
  for (const Case& c : cases) {
    RecordingSink seen;
    auto read = read_package_stream(put("bad.zvpkg", c.archive), {}, seen);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().kind, StreamError::Kind::Package) << c.what;
    // Compared by its beginning because the text can go on, for example with the offset of the
    // damaged block.
    EXPECT_TRUE(read.error().package.message().starts_with(c.message))
        << c.what << ": " << read.error().package.message();
  }
  RecordingSink cut;
  ASSERT_FALSE(read_package_stream(
      put("cut.zvpkg", manifest_entry() + header("blobs/sha256/cut", 1000) + "part"), {}, cut));
  // The sink is told the claimed 1000 bytes, gets 4 and is still sent end. So end doesn't mean
  // that a blob is whole: what a sink has collected counts only once the read itself has returned
  // without an error.
  EXPECT_EQ(cut.calls, (std::vector<std::string>{"begin cut 1000", "end cut"}));
  EXPECT_EQ(cut.data.at("cut"), "part");
}

}  // namespace
