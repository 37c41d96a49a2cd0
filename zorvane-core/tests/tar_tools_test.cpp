// The members of a package packed again by the standard tar tools (GNU tar in each of its
// formats, python's tarfile in the GNU and PAX formats): the tar reader, every package read and
// install see what those tools list and extract.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "package_fixture.hpp"
#include "support/digest.hpp"
#include "support/testing/run_program.hpp"
#include "support/testing/temp_dir.hpp"
#include "zorvane-core/package/archive.hpp"
#include "zorvane-core/package/install.hpp"
#include "zvsdk-package/archive.hpp"
#include "zvsdk-package/tar.hpp"

namespace {

namespace fs = std::filesystem;
namespace tar = zvsdk_package::tar;
namespace core_archive = zorvane_core::package::archive;
using package_test::PackageParts;
using package_test::read_all;
using support::testing::run_program;

// Lists an archive ("list ARCHIVE": size, SHA-256 of the data or "-", name), or writes one
// ("gnu|pax ARCHIVE ROOT PAX_SIZE MEMBER..."): the members, taken from below ROOT, in the order
// given. The member named PAX_SIZE ("-" for none) gets its size as a PAX record, and then its
// header's own size field is zeroed and the checksum made anew, as writers do for a member too
// large for that field.
constexpr std::string_view kTarfileScript = R"(
import hashlib, sys, tarfile
if sys.argv[1] == "list":
    with tarfile.open(sys.argv[2]) as archive:
        for m in archive:
            data = hashlib.sha256(archive.extractfile(m).read()).hexdigest() if m.isfile() else "-"
            print(m.size, data, m.name + "/" if m.isdir() else m.name)
    sys.exit(0)
_, fmt, out, root, pax_size, *members = sys.argv
form = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT}[fmt]
with tarfile.open(out, "w", format=form) as archive:
    for name in members:
        info = archive.gettarinfo(root + "/" + name, arcname=name)
        if name == pax_size:
            info.pax_headers = {"size": str(info.size)}
        if info.isfile():
            with open(root + "/" + name, "rb") as data:
                archive.addfile(info, data)
        else:
            archive.addfile(info)
if pax_size != "-":
    with tarfile.open(out) as archive:
        at = archive.getmember(pax_size).offset_data - 512
    with open(out, "r+b") as f:
        f.seek(at)
        header = bytearray(f.read(512))
        header[124:136] = b"00000000000\0"
        header[148:156] = b" " * 8
        header[148:155] = b"%06o\0" % sum(header)
        f.seek(at)
        f.write(header)
)";

struct Listed {
  std::string name;
  std::uint64_t size = 0;
  std::string digest;  // of a regular member's data; "-" for others
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& l) {
  return out << l.name << " " << l.size << " " << l.digest;
}

// Every regular file below `root`, by its path relative to it.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out[entry.path().lexically_relative(root).string()] = read_all(entry.path());
    }
  }
  return out;
}

class TarTools : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"tar", "python3"}) {
      if (run_program(tool, {"--version"}).status != 0) GTEST_SKIP() << "no " << tool;
    }
    // A native module package: a helper binary and skill files as blobs, and a reference name
    // too long for the name field.
    const std::string tool = parts_.blob(std::string("\177ELF helper\0\1\2", 15));
    const std::string skill = parts_.blob("# Summarize\n");
    const std::string guide = parts_.blob(std::string(700, 'g'));
    parts_.native_binaries(
        {{"zv-tool", tool, 15, "x86", "linux", "blobs/sha256/" + tool.substr(7)}});
    parts_.skill_assets(
        {{"summarize", {{"SKILL.md", skill, 12, ""}, {"docs/guide.md", guide, 700, ""}}}});
    // Where install puts each blob.
    installed_ = {{"bin/zv-tool", tool.substr(7)},
                  {"skills/summarize/SKILL.md", skill.substr(7)},
                  {"skills/summarize/docs/guide.md", guide.substr(7)}};
    parts_.refs[long_ref_] = "{\"long\":true}";
    parts_.write(dir_ / "packed.zvpkg");
    ASSERT_EQ(run("tar", {"-xf", (dir_ / "packed.zvpkg").string(), "-C", tree_.string()}), "");
    // The members in the order the project writes them.
    auto walked = walk(dir_ / "packed.zvpkg");
    for (const Listed& l : walked) members_.push_back(l.name);
  }

  // Runs a program that must succeed; gives its output.
  std::string run(const std::string& program, const std::vector<std::string>& args) const {
    const auto ran = run_program(program, args);
    EXPECT_EQ(ran.status, 0) << program << ": " << ran.err;
    return ran.out;
  }

  // What the tar reader gives: every entry with its size and data.
  static std::vector<Listed> walk(const fs::path& archive) {
    std::vector<Listed> out;
    auto reader = tar::Reader::open(archive);
    EXPECT_TRUE(reader) << reader.error().message();
    if (!reader) return out;
    for (;;) {
      auto entry = reader->next();
      EXPECT_TRUE(entry) << entry.error().message();
      if (!entry || !*entry) return out;
      Listed listed{(*entry)->path, (*entry)->size, "-"};
      if ((*entry)->is_regular()) {
        auto data = reader->read_data();
        EXPECT_TRUE(data) << data.error().message();
        listed.digest = support::digest::sha256_hex(data.value_or(""));
      }
      out.push_back(std::move(listed));
    }
  }

  // `tar -tvf`: names and sizes.
  std::vector<std::pair<std::string, std::uint64_t>> gnu_listing(const fs::path& archive) const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    std::istringstream lines(run("tar", {"--numeric-owner", "-tvf", archive.string()}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string mode, owner, date, time, name;
      std::uint64_t size = 0;
      fields >> mode >> owner >> size >> date >> time >> name;
      out.emplace_back(name, size);
    }
    return out;
  }

  // python's tarfile: names, sizes and the digests of the data.
  std::vector<Listed> tarfile_listing(const fs::path& archive) const {
    std::vector<Listed> out;
    std::istringstream lines(
        run("python3", {"-c", std::string(kTarfileScript), "list", archive.string()}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      Listed listed;
      fields >> listed.size >> listed.digest >> listed.name;
      out.push_back(std::move(listed));
    }
    return out;
  }

  support::testing::TempDir temp_{"zv-tar-tools"};
  const fs::path dir_ = temp_.path;
  const fs::path tree_ = [this] {
    fs::create_directories(dir_ / "tree");
    return dir_ / "tree";
  }();
  const std::string long_ref_ = "long-" + std::string(110, 'r') + ".json";
  PackageParts parts_;
  std::vector<std::string> members_;
  std::map<std::string, std::string> installed_;  // file in the package folder to its blob key
};

TEST_F(TarTools, EveryReaderSeesWhatTheToolsList) {
  struct Case {
    std::string what;
    std::vector<std::string> command;  // the archive's path follows
    bool long_name = true;             // whether the format holds the long reference name
    std::string pax_size;              // tarfile: the member whose size is a PAX record
  };
  const std::vector<Case> cases = {
      {"GNU tar, gnu format", {"tar", "--format=gnu"}},
      {"GNU tar, posix format", {"tar", "--format=posix"}},
      {"GNU tar, ustar format", {"tar", "--format=ustar"}, false},
      {"tarfile, GNU format", {"python3", "-c", std::string(kTarfileScript), "gnu"}},
      // The long reference name becomes a PAX path record.
      {"tarfile, PAX format", {"python3", "-c", std::string(kTarfileScript), "pax"}},
      {"tarfile, PAX format, PAX size record",
       {"python3", "-c", std::string(kTarfileScript), "pax"},
       true,
       "package.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path work = dir_ / ("case-" + std::to_string(&c - cases.data()));
    const fs::path archive = work / "repacked.zvpkg";
    fs::create_directories(work / "x");
    std::vector<std::string> members = members_;
    if (!c.long_name) std::erase(members, "refs/" + long_ref_);
    std::vector<std::string> args(c.command.begin() + 1, c.command.end());
    if (c.command.front() == "tar") {
      args.insert(args.end(), {"--no-recursion", "-cf", archive.string(), "-C", tree_.string()});
    } else {
      args.insert(args.end(),
                  {archive.string(), tree_.string(), c.pax_size.empty() ? "-" : c.pax_size});
    }
    args.insert(args.end(), members.begin(), members.end());
    run(c.command.front(), args);
    run("tar", {"-xf", archive.string(), "-C", (work / "x").string()});

    // The tar reader lists what both tools list, and the data that tar extracts.
    const std::vector<Listed> walked = walk(archive);
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::uint64_t>> sizes;
    for (const Listed& l : walked) {
      names.push_back(l.name);
      sizes.emplace_back(l.name, l.size);
      if (l.digest != "-") {
        EXPECT_EQ(l.digest, support::digest::sha256_hex(read_all(work / "x" / l.name))) << l.name;
      }
    }
    EXPECT_EQ(names, members);
    EXPECT_EQ(sizes, gnu_listing(archive));
    EXPECT_EQ(walked, tarfile_listing(archive));
    if (!c.pax_size.empty()) {
      // The member's own size field holds 0: only the PAX record gives its size.
      const std::string bytes = read_all(archive);
      const std::size_t header = bytes.find(c.pax_size + std::string(1, '\0'), 512);
      ASSERT_NE(header, std::string::npos);
      EXPECT_EQ(bytes.substr(header + 124, 12), std::string("00000000000\0", 12));
    }

    // The package reads: the manifest, the reference files and the blobs as tar extracts them.
    const auto refs = files_below(work / "x" / "refs");
    const auto blobs = files_below(work / "x" / "blobs" / "sha256");
    auto full = core_archive::read_package_full(archive);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->manifest, parts_.manifest);
    EXPECT_EQ(full->ref_files, (core_archive::RefFiles(refs.begin(), refs.end())));
    EXPECT_EQ(full->blobs, (core_archive::Blobs(blobs.begin(), blobs.end())));
    auto plain = zvsdk_package::archive::read_package(archive);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->manifest, parts_.manifest);
    EXPECT_EQ(plain->ref_files, full->ref_files);

    // Install (the streaming read): refs/ as tar extracts it, the binary and the skill files
    // those of their blobs.
    const fs::path store = work / "store";
    auto record =
        zorvane_core::package::install::install_package(archive, work / "inventory.json", store);
    ASSERT_TRUE(record) << record.error().message();
    const fs::path folder = store / parts_.manifest.package.id / parts_.manifest.package.version;
    EXPECT_EQ(files_below(folder / "refs"), refs);
    std::map<std::string, std::string> got, want;
    for (const auto& [file, bytes] : files_below(folder)) {
      if (file.starts_with("bin/") || file.starts_with("skills/")) got[file] = bytes;
    }
    for (const auto& [file, key] : installed_) want[file] = blobs.at(key);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
