#include "support/digest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// Both forms of the hexadecimal writer give the same digits; the buffer form writes exactly two
// per byte and nothing beside them.
TEST(Digest, HexIntoABufferOrAText) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  std::string buffer = "[..........]";
  support::digest::to_hex(bytes, sizeof bytes, buffer.data() + 1);
  EXPECT_EQ(buffer, "[000fa5ff10]");
  EXPECT_EQ(support::digest::to_hex(bytes, sizeof bytes), "000fa5ff10");
  EXPECT_EQ(support::digest::to_hex(bytes, 0), "");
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

// Many inputs, some large enough to be hashed on other threads: each digest lands at its input.
TEST(Digest, ManyAtOnceKeepTheirOrder) {
  std::vector<std::string> data;
  for (int i = 0; i < 12; ++i)
    data.push_back(std::string(std::size_t{3} << 20 >> (i % 4), 'a' + i));
  data.push_back("");
  std::vector<std::string_view> inputs(data.begin(), data.end());
  const std::vector<std::string> digests = support::digest::sha256_digests(inputs);
  ASSERT_EQ(digests.size(), data.size());
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(digests[i], sha256_digest(data[i])) << i;
  EXPECT_TRUE(support::digest::sha256_digests({}).empty());
  const std::vector<std::string_view> small = {"abc", ""};
  EXPECT_EQ(support::digest::sha256_digests(small),
            (std::vector<std::string>{sha256_digest("abc"), sha256_digest("")}));
}

// The piped digest is that of the bytes in the order fed, whatever the sizes of the pieces, and
// the caller may overwrite a piece as soon as update() returns.
TEST(Digest, PipedDigestOfAStream) {
  std::string stream;
  support::digest::Sha256Pipe pipe;
  std::string piece;
  for (std::size_t i = 0; stream.size() < (std::size_t{9} << 20); ++i) {
    piece.assign((i * 7919) % (std::size_t{3} << 20) + (i % 3), static_cast<char>('a' + i % 26));
    stream += piece;
    pipe.update(piece);
    piece.assign(piece.size(), '!');
  }
  EXPECT_EQ("sha256:" + pipe.finish_hex(), sha256_digest(stream));

  support::digest::Sha256Pipe empty;
  EXPECT_EQ("sha256:" + empty.finish_hex(), sha256_digest(""));
  support::digest::Sha256Pipe dropped;  // ends without finish_hex
  dropped.update(std::string(std::size_t{5} << 20, 'x'));
}

}  // namespace

namespace {

// One hash state and one small buffer serve many files, each read to its end or to a limit.
TEST(Digest, StreamsWithALimitAndAReusedState) {
  support::testing::TempDir temp("zv-digest");
  const std::string data(100000, 'q');
  ASSERT_TRUE(support::files::write_file_atomic(temp.path / "f", data));
  support::digest::Sha256 hash;
  std::vector<char> buffer(4096);
  for (const std::uint64_t limit :
       {std::uint64_t{0}, std::uint64_t{4097}, std::uint64_t{100000}, std::uint64_t{200000}}) {
    support::files::Fd fd(::open((temp.path / "f").c_str(), O_RDONLY | O_CLOEXEC));
    hash.reset();
    auto read = support::digest::hash_stream(fd.get(), hash, buffer, limit);
    ASSERT_TRUE(read);
    const std::size_t expect = std::min<std::size_t>(data.size(), static_cast<std::size_t>(limit));
    EXPECT_EQ(*read, expect);
    EXPECT_EQ("sha256:" + hash.finish_hex(), sha256_digest(data.substr(0, expect))) << limit;
  }
}

}  // namespace

namespace {

// The holes of a sparse file hash as the zeros they read as: data at the start, inside and at
// the end, a hole at the end, and a file without holes.
TEST(Digest, WholeFilesWithAndWithoutHoles) {
  support::testing::TempDir temp("zv-digest");
  struct Case {
    std::vector<std::pair<off_t, std::string>> writes;
    off_t size;
  };
  const std::vector<Case> cases = {
      {{{0, "start"}, {off_t{5} << 20, "inside"}, {(off_t{9} << 20) - 3, "end"}}, off_t{9} << 20},
      {{{1 << 20, "only"}}, off_t{8} << 20},
      {{}, off_t{3} << 20},
      {{{0, std::string(200000, 'f')}}, 200000},
  };
  support::digest::Sha256 hash;
  std::vector<char> buffer(1 << 16);
  for (const Case& c : cases) {
    const auto path = temp.path / "f";
    std::filesystem::remove(path);
    support::files::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    for (const auto& [at, text] : c.writes) {
      ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), at),
                static_cast<ssize_t>(text.size()));
    }
    ASSERT_EQ(::ftruncate(fd.get(), c.size), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    hash.reset();
    auto hashed = support::digest::hash_file(fd.get(), st, hash, buffer);
    ASSERT_TRUE(hashed);
    EXPECT_EQ(*hashed, static_cast<std::uint64_t>(c.size));
    EXPECT_EQ("sha256:" + hash.finish_hex(),
              support::digest::file_sha256_digest(path).value_or("unreadable"))
        << c.size;
  }
}

}  // namespace
