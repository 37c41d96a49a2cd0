#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/testing/run_program.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/testing/tree.hpp"

namespace fs = std::filesystem;
using support::files::AtomicFile;
using support::files::AtomicOptions;
using support::files::open_regular;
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

namespace {

// Started as `ZV_TRACED_WRITE=<path> <this test program>`, the program writes that file and ends
// before any test runs: the system calls of one atomic write, for a tracer to watch.
const bool traced_write = [] {
  const char* target = std::getenv("ZV_TRACED_WRITE");
  if (target == nullptr) return false;
  std::_Exit(write_file_atomic(target, "traced") ? 0 : 1);
}();

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The temporary name does not grow with the target's: a name of the longest length allowed works.
TEST(AtomicFile, TargetNameOfTheLongestLength) {
  TempDir dir;
  const fs::path target = dir.path / std::string(NAME_MAX, 'n');
  ASSERT_TRUE(write_file_atomic(target, "old"));
  auto r = write_file_atomic(target, "new");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*read_file(target), "new");
  EXPECT_EQ(dir.entries(), 1u);
}

// The mode comes from the creation itself, under the process's mask, which stays as it was.
TEST(AtomicFile, NewFileModeUnderTheMask) {
  TempDir dir;
  const mode_t old_mask = ::umask(027);
  ASSERT_TRUE(write_file_atomic(dir.path / "a", "x"));
  ASSERT_TRUE(write_file_atomic(dir.path / "b", "x", 0600));
  const mode_t mask_after = ::umask(old_mask);
  EXPECT_EQ(mask_after, 027u);
  EXPECT_EQ(mode_of(dir.path / "a"), 0640u);
  EXPECT_EQ(mode_of(dir.path / "b"), 0600u);
}

// What the kernel is asked: the file-creation mask is never touched (other threads would create
// files under the changed mask meanwhile), and the directory is flushed after the rename, so the
// replacement survives a power loss.
TEST(AtomicFile, NeverChangesTheMaskAndFlushesTheDirectoryAfterTheRename) {
  if (support::testing::run_program("sh", {"-c", "command -v strace"}).status != 0) {
    GTEST_SKIP() << "strace is not installed";
  }
  TempDir dir;
  const fs::path trace = dir.path / "trace";
  const fs::path target = dir.path / "target";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The leak checker of a sanitized build refuses to run under a tracer.
  auto ran = support::testing::run_program(
      "sh", {"-c",
             "ASAN_OPTIONS=detect_leaks=0 ZV_TRACED_WRITE=\"$1\" strace -qq -y -e signal=none "
             "-e trace=umask,fsync,fdatasync,rename,renameat,renameat2 -o \"$2\" \"$3\"",
             "sh", target.string(), trace.string(), self.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(*read_file(target), "traced");
  std::istringstream lines(*read_file(trace));
  std::vector<std::string> calls;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("[")) calls.push_back(line);  // not strace's own notes
  }
  const std::string dir_text = dir.path.string();
  std::size_t renamed = calls.size(), dir_synced = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_FALSE(calls[i].starts_with("umask(")) << calls[i];
    if (calls[i].starts_with("rename") && calls[i].ends_with(" = 0")) renamed = i;
    if (std::regex_match(calls[i], std::regex("fsync\\([0-9]+<(.*)>\\) += 0")) &&
        calls[i].find("<" + dir_text + ">") != std::string::npos) {
      dir_synced = i;
    }
  }
  ASSERT_LT(renamed, calls.size()) << *read_file(trace);
  ASSERT_LT(dir_synced, calls.size()) << *read_file(trace);
  EXPECT_GT(dir_synced, renamed);
}

TEST(AtomicFile, SeveralThreadsWriteAtOnce) {
  TempDir dir;
  constexpr int kThreads = 8, kWrites = 50;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        if (!write_file_atomic(dir.path / std::to_string(t), text)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    EXPECT_EQ(*read_file(dir.path / std::to_string(t)),
              std::to_string(t) + ":" + std::to_string(kWrites - 1));
  }
  EXPECT_EQ(dir.entries(), static_cast<std::size_t>(kThreads));
}

// A stream that never ends is refused once past the limit, with its descriptor closed; a stream
// of ordinary size reads whole.
TEST(ReadFile, StreamsAreBounded) {
  const std::size_t before = open_descriptors();
  auto zero = read_file("/dev/zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, EFBIG);
  EXPECT_EQ(zero.error().message(), "File too large");
  EXPECT_EQ(open_descriptors(), before);

  TempDir dir;
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text(200000, 'p');
  std::thread writer([&] {
    support::files::Fd fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    std::string_view rest = text;
    while (fd && !rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  auto piped = read_file(fifo);
  writer.join();
  ASSERT_TRUE(piped) << piped.error().message();
  EXPECT_EQ(*piped, text);
}

// Opening what must be a regular file never waits for a FIFO's writer.
TEST(OpenRegular, RefusesAllButRegularFilesWithoutBlocking) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path / "file", "data"));
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("file", (dir.path / "link").c_str()), 0);
  struct Case {
    fs::path path;
    int code;  // 0: opened
    const char* text;
  };
  const Case cases[] = {
      {dir.path / "file", 0, ""},
      {dir.path / "link", 0, ""},
      {dir.path / "fifo", EINVAL, "not a regular file"},
      {"/dev/null", EINVAL, "not a regular file"},
      {dir.path, EISDIR, "Is a directory"},
      {dir.path / "none", ENOENT, "No such file or directory"},
  };
  const std::size_t before = open_descriptors();
  for (const Case& c : cases) {
    auto fd = open_regular(c.path);
    if (c.code == 0) {
      ASSERT_TRUE(fd) << c.path << ": " << fd.error().message();
      char buf[8];
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 4);
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      ASSERT_FALSE(fd) << c.path;
      EXPECT_EQ(fd.error().code, c.code) << c.path;
      EXPECT_EQ(fd.error().message(), c.text) << c.path;
    }
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace

namespace {

// A replaced file keeps its permission bits, exactly, whatever the mask and the mode asked for
// new files; a new file gets that mode under the mask.
TEST(AtomicFile, ReplacedFileKeepsItsMode) {
  TempDir dir;
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(write_file_atomic(dir.path / "kept", "old"));
  ASSERT_EQ(::chmod((dir.path / "kept").c_str(), 0664), 0);
  ASSERT_TRUE(write_file_atomic(dir.path / "kept", "new", 0600));
  ASSERT_TRUE(write_file_atomic(dir.path / "read-only", "old"));
  ASSERT_EQ(::chmod((dir.path / "read-only").c_str(), 0444), 0);
  ASSERT_TRUE(write_file_atomic(dir.path / "read-only", "new"));
  ASSERT_TRUE(write_file_atomic(dir.path / "fresh", "new", 0640));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir.path / "kept"), 0664u);
  EXPECT_EQ(*read_file(dir.path / "kept"), "new");
  EXPECT_EQ(mode_of(dir.path / "read-only"), 0444u);
  EXPECT_EQ(*read_file(dir.path / "read-only"), "new");
  EXPECT_EQ(mode_of(dir.path / "fresh"), 0600u);  // 0640 under the mask 077
}

// Writing to a symbolic link replaces the file it leads to; the link stays, and no temporary file
// is left in either directory.
TEST(AtomicFile, WritesThroughSymbolicLinks) {
  support::testing::Tree tree;
  tree.file("real/registry.json", "old");
  ASSERT_EQ(::chmod((tree.root / "real/registry.json").c_str(), 0640), 0);
  tree.link("state/relative.json", "../real/registry.json");
  tree.link("state/absolute.json", tree.root / "real/registry.json");
  tree.link("state/chain.json", "relative.json");
  tree.link("state/dangling.json", "../real/created.json");
  for (const char* link : {"relative.json", "absolute.json", "chain.json"}) {
    const std::string text = std::string("via ") + link;
    auto r = write_file_atomic(tree.root / "state" / link, text);
    ASSERT_TRUE(r) << link << ": " << r.error().message();
    EXPECT_EQ(*read_file(tree.root / "real/registry.json"), text);
    EXPECT_TRUE(fs::is_symlink(tree.root / "state" / link));
  }
  EXPECT_EQ(mode_of(tree.root / "real/registry.json"), 0640u);
  ASSERT_TRUE(write_file_atomic(tree.root / "state/dangling.json", "made"));
  EXPECT_EQ(*read_file(tree.root / "real/created.json"), "made");
  EXPECT_TRUE(fs::is_symlink(tree.root / "state/dangling.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.root / "real"), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.root / "state"), fs::directory_iterator()),
            4);

  tree.link("loop/a", "b");
  tree.link("loop/b", "a");
  auto looped = write_file_atomic(tree.root / "loop/a", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().code, ELOOP);
}

TEST(AtomicFile, ReplacesSymbolicLinksWhenAsked) {
  support::testing::Tree tree;
  tree.file("elsewhere/precious", "keep");
  tree.link("out/handoff.nix", "../elsewhere/precious");
  tree.link("out/dangling.nix", "../elsewhere/never");
  for (const char* name : {"handoff.nix", "dangling.nix"}) {
    ASSERT_TRUE(
        write_file_atomic(tree.root / "out" / name, name, AtomicOptions{.replace_links = true}));
    EXPECT_FALSE(fs::is_symlink(tree.root / "out" / name));
    EXPECT_EQ(*read_file(tree.root / "out" / name), name);
  }
  EXPECT_EQ(*read_file(tree.root / "elsewhere/precious"), "keep");
  EXPECT_FALSE(fs::exists(tree.root / "elsewhere/never"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.root / "out"), fs::directory_iterator()), 2);
}

TEST(AtomicFile, CreatesMissingParentsWhenAsked) {
  TempDir dir;
  const fs::path target = dir.path / "a/b/c/registry.json";
  EXPECT_EQ(write_file_atomic(target, "x").error().code, ENOENT);
  EXPECT_FALSE(fs::exists(dir.path / "a"));
  ASSERT_TRUE(write_file_atomic(target, "x", AtomicOptions{.create_parents = true}));
  EXPECT_EQ(*read_file(target), "x");
  // A parent that is a file cannot become a directory.
  ASSERT_TRUE(write_file_atomic(dir.path / "file", "x"));
  auto blocked =
      write_file_atomic(dir.path / "file/sub/f", "x", AtomicOptions{.create_parents = true});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ENOTDIR);
}

// Through a link, only the folders of the path given are made: what the link leads to must
// have its folder already, or the write fails and nothing is made there.
TEST(AtomicFile, CreatesParentsOfTheGivenPathNeverOfALinksTarget) {
  support::testing::Tree tree;
  tree.link("state/admission.json", "../outside/deeper/adm.json");
  tree.link("fresh/dir/authorization.json", tree.root / "away/deep/auth.json");
  const AtomicOptions make{.create_parents = true};
  for (const char* link : {"state/admission.json", "fresh/dir/authorization.json"}) {
    auto r = write_file_atomic(tree.root / link, "x", make);
    ASSERT_FALSE(r) << link;
    EXPECT_EQ(r.error().code, ENOENT) << link;
    EXPECT_TRUE(fs::is_symlink(tree.root / link)) << link;
  }
  EXPECT_FALSE(fs::exists(tree.root / "outside"));
  EXPECT_FALSE(fs::exists(tree.root / "away"));
  // A link whose target's folder exists is written through as before, and missing folders of
  // the path given are still made.
  tree.dir("outside/deeper");
  ASSERT_TRUE(write_file_atomic(tree.root / "state/admission.json", "through", make));
  EXPECT_EQ(*read_file(tree.root / "outside/deeper/adm.json"), "through");
  ASSERT_TRUE(write_file_atomic(tree.root / "new/a/b/inventory.json", "made", make));
  EXPECT_EQ(*read_file(tree.root / "new/a/b/inventory.json"), "made");
}

// Opening without waiting: a FIFO without a writer opens at once and reads as empty, and the
// descriptor blocks again for its reads.
TEST(OpenWithoutWaiting, AFifoWithoutAWriterReadsAsEmpty) {
  TempDir dir;
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto fd = support::files::open_without_waiting(fifo);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  auto text = support::files::read_open_text_file(fd->get());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "");
  EXPECT_EQ(support::files::open_without_waiting(dir.path / "none").error().code, ENOENT);
  ASSERT_TRUE(write_file_atomic(dir.path / "bad", "\xff"));
  auto bad = support::files::open_without_waiting(dir.path / "bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(support::files::read_open_text_file(bad->get()).error().message(),
            "stream did not contain valid UTF-8");
}

// A rename that fails (the target is a directory) leaves the target as it was and no temporary
// file behind.
TEST(AtomicFile, FailedRenameLeavesNoTemporary) {
  TempDir dir;
  fs::create_directory(dir.path / "taken");
  auto r = write_file_atomic(dir.path / "taken", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EISDIR);
  EXPECT_EQ(dir.entries(), 1u);
  EXPECT_TRUE(fs::is_directory(dir.path / "taken"));
}

}  // namespace

namespace {

// Copies `count` bytes of `source` from `from` on into a fresh atomic file holding `before`.
std::string copied(const fs::path& source, std::uint64_t from, std::uint64_t count,
                   const fs::path& target, std::uint64_t* reported = nullptr) {
  auto file = AtomicFile::create(target);
  EXPECT_TRUE(file);
  EXPECT_TRUE(file->write("head"));
  support::files::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(::lseek(in.get(), static_cast<off_t>(from), SEEK_SET), 0);
  auto n = file->copy_from(in.get(), count);
  EXPECT_TRUE(n) << (n ? "" : n.error().text);
  if (reported) *reported = n.value_or(0);
  // The source's position moves on by what was copied.
  EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), static_cast<off_t>(from + n.value_or(0)));
  EXPECT_TRUE(file->write("tail"));
  EXPECT_TRUE(file->commit());
  return read_file(target).value_or("<unreadable>");
}

// A copy gives the source's bytes, holes read as zeros, wherever it starts and ends; it stops
// short only at the end of the source; a source on another file system goes through the
// process instead of the kernel.
TEST(AtomicFile, CopiesFromAnotherFile) {
  TempDir dir;
  std::vector<fs::path> sources = {dir.path / "source"};
  if (fs::is_directory("/dev/shm")) sources.push_back("/dev/shm");
  for (fs::path source : sources) {
    if (source.filename() != "source") {
      source /= "zv-copy-" + std::to_string(::getpid());
    }
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(write_file_atomic(source, data));
    struct Case {
      std::uint64_t from, count, expect;
    };
    for (const Case& c : std::vector<Case>{
             {0, data.size(), data.size()}, {7, 1000, 1000}, {299990, 100, 10}, {300000, 5, 0}}) {
      std::uint64_t n = 0;
      const std::string out = copied(source, c.from, c.count, dir.path / "out", &n);
      EXPECT_EQ(n, c.expect) << source << " " << c.from;
      EXPECT_EQ(out, "head" + data.substr(c.from, c.expect) + "tail") << source << " " << c.from;
    }
    if (source.filename() != "source") fs::remove(source);
  }
}

// Holes of the source stay holes of the copy, also at its end; the bytes read the same.
TEST(AtomicFile, CopyKeepsHoles) {
  TempDir dir;
  const fs::path source = dir.path / "sparse";
  const std::uint64_t size = std::uint64_t{64} << 20;
  {
    support::files::Fd fd(::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::pwrite(fd.get(), "start", 5, 0), 5);
    ASSERT_EQ(::pwrite(fd.get(), "middle", 6, static_cast<off_t>(size / 2)), 6);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  }
  for (const std::uint64_t count : {size, size / 2 + 100}) {
    auto file = AtomicFile::create(dir.path / "copy");
    ASSERT_TRUE(file);
    support::files::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    auto n = file->copy_from(in.get(), count);
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, count);
    ASSERT_TRUE(file->commit());
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "copy").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), count);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{1} << 20);
    auto bytes = read_file(dir.path / "copy");
    ASSERT_TRUE(bytes);
    std::string expected(static_cast<std::size_t>(count), '\0');
    expected.replace(0, 5, "start");
    expected.replace(static_cast<std::size_t>(size / 2), 6, "middle");
    EXPECT_TRUE(*bytes == expected) << "count " << count;
  }
}

// A path longer than PATH_MAX is opened piece by piece; a single name that is too long is not.
TEST(OpenPath, OpensPathsOfAnyLength) {
  support::testing::Tree tree("zv-open-path");
  const std::string deep = tree.deep_file("top", 24, "deep content");
  const fs::path path = tree.root / "top" / deep;
  ASSERT_GT(path.native().size(), static_cast<std::size_t>(PATH_MAX));
  for (const fs::path& name : {path, path.lexically_relative(fs::current_path())}) {
    auto fd = support::files::open_path(name, O_RDONLY);
    ASSERT_TRUE(fd) << fd.error().text;
    EXPECT_EQ(support::files::read_open_file(fd->get()).value_or(""), "deep content");
  }
  auto missing = support::files::open_path(tree.root / "top" / (deep + "x"), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  auto too_long = support::files::open_path(tree.root / std::string(PATH_MAX, 'n'), O_RDONLY);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, ENAMETOOLONG);
}

}  // namespace

namespace {

// What a sparse write leaves reads as what was written, however the pieces fall; whole blocks
// of zeros on block boundaries take no room, also at the end of the file.
TEST(SparseWriter, ZeroBlocksBecomeHoles) {
  TempDir dir;
  std::string data(std::size_t{6} << 20, '\0');  // zeros, with data here and there
  data.replace(0, 3, "top");
  data.replace(5000, 10, "unaligned!");
  data.replace(std::size_t{3} << 20, 4096, std::string(4096, 'x'));
  const std::string with_end = data + std::string(1 << 20, '\0');
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{4096}, std::size_t{1} << 18}) {
    const fs::path path = dir.path / ("sparse-" + std::to_string(piece));
    support::files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    support::files::SparseWriter writer(fd.get());
    for (std::size_t at = 0; at < with_end.size(); at += piece) {
      ASSERT_TRUE(writer.write(std::string_view(with_end).substr(at, piece)));
    }
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(writer.size(), with_end.size());
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == with_end) << piece;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{1} << 20) << piece;
  }
}

}  // namespace
