/*
 * Checks the tar writer and reader against archives built byte by byte and against each other.
 * Small helpers pad data to 512-byte blocks, recompute checksums and form PAX records, so a test
 * can lay out an archive without the writer. Reader tests put such bytes into a temporary file or
 * a FIFO and walk it: open, then next for each entry, with the entry's data read before the
 * following next or left for next to skip. The walk stops at the end of the archive or at the
 * first error, and keeps what it had read by then. Writer tests compare output held in memory,
 * which is complete once finish has added the two closing zero blocks.
 */
#include "zvsdk-package/tar.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zvsdk_package::tar::Block;
using zvsdk_package::tar::Entry;
using zvsdk_package::tar::make_header;
using zvsdk_package::tar::normalize_name;
using zvsdk_package::tar::Reader;
using zvsdk_package::tar::TarError;
using zvsdk_package::tar::Writer;

// Gives each test its own temporary directory and the walk helpers that turn an archive into a
// list of entries and at most one error.
class TarFile : public ::testing::Test {
 protected:
  // Uses the same name t.tar for every call, so a second call in one test replaces the archive of
  // the first.
  fs::path put(const std::string& bytes) const {
    fs::path path = dir_ / "t.tar";
    EXPECT_TRUE(support::files::write_file_atomic(path, bytes).has_value());
    return path;
  }

  // The entries of a tar file, each with its data when `read` says so, up to the end or the
  // first error.
  struct Walk {
    // An entry is recorded before its data is read, so a failing read_data leaves this list one
    // longer than data.
    std::vector<Entry> entries;
    // Runs parallel to entries when data is read; stays empty when it is not.
    std::vector<std::string> data;
    // Empty when the walk came to a regular end of the archive.
    std::optional<TarError> error;
  };
  Walk walk(const std::string& bytes, bool read = true) const {
    return walk_file(put(bytes), read);
  }
  // Also takes a path that put did not write, such as a FIFO. Without read, the data of each entry
  // is left to the following next call, which then has to skip it.
  Walk walk_file(const fs::path& path, bool read) const {
    Walk out;
    auto reader = Reader::open(path);
    if (!reader) {
      out.error = reader.error();
      return out;
    }
    for (;;) {
      auto entry = reader->next();
      // next has three outcomes: an error, an empty optional at the end of the archive, or an
      // entry. The error must be checked first, because the optional exists only without one.
      if (!entry) {
        out.error = entry.error();
        return out;
      }
      if (!*entry) return out;
      out.entries.push_back(**entry);
      if (read) {
        auto data = reader->read_data();
        if (!data) {
          out.error = data.error();
          return out;
        }
        out.data.push_back(*data);
      }
    }
  }

  // Must stay declared before dir_, which is initialised from its path; members are initialised in
  // the order of their declaration.
  support::testing::TempDir temp_{"zv-tar"};
  const fs::path dir_ = temp_.path;
};

// Passes the length along, so the NUL bytes that fill much of a header are kept.
std::string block_bytes(const Block& block) {
  return std::string(block.data(), block.size());
}

std::string padded(std::string data) {
  // Rounds up to whole blocks: 700 bytes become (700 + 511) / 512 = 2 blocks, 1024 bytes. Empty
  // data stays empty and 512 bytes stay 512, so no needless block is added.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// A whole archive from a writer, in memory.
std::string written(const std::function<void(Writer&)>& fill) {
  std::string out;
  // The sink appends to out by reference, so the archive grows in exactly the order in which the
  // writer hands over its bytes.
  Writer writer([&out](std::string_view bytes) -> std::expected<void, TarError> {
    out.append(bytes);
    return {};
  });
  // An ASSERT inside fill returns from that lambda only; finish below still runs, and the test
  // goes on with a shorter archive.
  fill(writer);
  // Has to come before out is returned: it completes the archive with the 1024 closing zero bytes
  // that the tests count on.
  EXPECT_TRUE(writer.finish().has_value());
  return out;
}

// The checksum again after a change, in the form GNU tar writes: six digits, NUL, blank.
void reseal(Block& block) {
  // The tar checksum counts its own field as eight blanks, so the old digits must go before the
  // sum is taken. The print below fills seven of the eight bytes, six digits and the NUL, and the
  // last blank stays from here. Six digits suffice: 512 bytes of 255 sum to 130560, octal 377000.
  std::memset(block.data() + 148, ' ', 8);
  std::snprintf(block.data() + 148, 8, "%06o", zvsdk_package::tar::header_checksum(block));
}

// A header in the POSIX ustar form, with a prefix field.
Block posix_header(std::string_view prefix, std::string_view name, std::uint64_t size) {
  Block block = make_header(name, 0644, size, '0');
  // Replaces the GNU magic, "ustar", two blanks and NUL, by the POSIX one with version "00". The
  // literal is split because "\000" in one piece would be read as a single octal escape, one NUL
  // byte instead of a NUL and two digits.
  std::memcpy(block.data() + 257,
              "ustar\0"
              "00",
              8);
  // The prefix field holds 155 bytes and the length is not checked here, so callers must pass a
  // prefix that fits. A shorter one needs no terminator of its own, since the header is zero
  // there.
  std::memcpy(block.data() + 345, prefix.data(), prefix.size());
  // Must follow both copies, as each of them changes the sum.
  reseal(block);
  return block;
}

std::string pax_record(std::string_view key, std::string_view value) {
  // "<len> key=value\n" where len counts itself.
  std::size_t body = key.size() + value.size() + 3;
  // Starts from one digit and grows until the number fits its own width. For size=-1 the body is 4
  // + 2 + 3 = 9: 10 has two digits and would need 11, so the loop moves on to 11, where 2 + 9 = 11
  // holds. The record is then "11 size=-1" and a newline.
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

TEST(TarHeader, RegularFileHeaderIsByteExact) {
  Block block = make_header("refs/a.json", 0644, 513, '0');
  // Built field by field from the GNU layout; the checksum is summed independently.
  std::string expected(512, '\0');
  expected.replace(0, 11, "refs/a.json");
  // The explicit length of 8 keeps the closing NUL, at which a string made from the bare literal
  // would stop.
  expected.replace(100, 8, std::string("0000644\0", 8));
  expected.replace(108, 8, std::string("0000000\0", 8));
  expected.replace(116, 8, std::string("0000000\0", 8));
  // 513 is 1001 in octal, filled with zeros to eleven digits and closed by a NUL.
  expected.replace(124, 12, std::string("00000001001\0", 12));
  expected.replace(136, 12, std::string("00000000000\0", 12));
  expected[156] = '0';
  expected.replace(257, 8, std::string("ustar  \0", 8));
  // The checksum field of expected is still zero at this point, so the eight blanks it counts for
  // are added up front.
  unsigned sum = 8 * ' ';
  for (unsigned char c : expected) sum += c;
  char checksum[9];
  // make_header writes seven digits and a NUL, unlike reseal with its six digits, NUL and blank; a
  // byte comparison tells the two forms apart.
  std::snprintf(checksum, sizeof checksum, "%07o", sum);
  expected.replace(148, 8, std::string(checksum, 8));
  EXPECT_EQ(block_bytes(block), expected);
}

TEST(TarHeader, DirectoryAndHugeSizes) {
  Block dir = make_header("blobs/sha256/", 0755, 0, '5');
  EXPECT_EQ(std::string(dir.data() + 100, 8), std::string("0000755\0", 8));
  EXPECT_EQ(std::string(dir.data() + 124, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(dir[156], '5');

  // The largest size in eleven octal digits, and the first that needs the base-256 form.
  Block max_octal = make_header("x", 0644, (std::uint64_t{1} << 33) - 1, '0');
  // Eleven octal digits carry 33 bits, so 2^33 - 1 is eleven sevens and one more byte no longer
  // fits.
  EXPECT_EQ(std::string(max_octal.data() + 124, 12), std::string("77777777777\0", 12));
  Block huge = make_header("x", 0644, std::uint64_t{1} << 33, '0');
  // The set high bit of the first byte marks the binary form; the rest is a big-endian number. The
  // 2 stands before four zero bytes, which gives 2 * 2^32 = 2^33.
  EXPECT_EQ(std::string(huge.data() + 124, 12), std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12));
}

TEST(TarNames, NormalisesAndRefuses) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
    // Compared for refused names only; the accepted cases leave it at its default.
    TarError::Kind kind = TarError::Kind::Io;
  };
  // Empty and "." components vanish, while a trailing slash stays, so "a//b/./" becomes "a/b/".
  // Two dots are refused only as a whole component: "a..b" passes. The NUL case needs its explicit
  // length of 3, or the string would end after the "a".
  const std::vector<Case> cases = {
      {"refs/a.json", "refs/a.json"},
      {"refs//x", "refs/x"},
      {"refs/./x", "refs/x"},
      {"./x", "x"},
      {"a//b//c", "a/b/c"},
      {"signatures/", "signatures/"},
      {"a//b/./", "a/b/"},
      {"refs/a..b/.c", "refs/a..b/.c"},
      {"/x", "", TarError::Kind::AbsoluteName},
      {"//x", "", TarError::Kind::AbsoluteName},
      {"refs/../x", "", TarError::Kind::ParentComponent},
      {"..", "", TarError::Kind::ParentComponent},
      {"a/..", "", TarError::Kind::ParentComponent},
      {"a/../", "", TarError::Kind::ParentComponent},
      {std::string("a\0b", 3), "", TarError::Kind::NulByte},
  };
  for (const Case& c : cases) {
    auto name = normalize_name(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(name.has_value()) << c.in;
      EXPECT_EQ(name.error().kind, c.kind) << c.in;
      // The message has to quote the name as it was given, not a partly normalised one. The name
      // with a NUL byte is exempt from this check.
      if (c.kind != TarError::Kind::NulByte) {
        EXPECT_NE(name.error().message().find(c.in), std::string::npos) << name.error().message();
      }
    } else {
      ASSERT_TRUE(name.has_value()) << c.in;
      EXPECT_EQ(*name, c.out) << c.in;
    }
  }
}

TEST(TarWriter, LongNameEntryPrecedesTheEntry) {
  const std::string name = "refs/" + std::string(96, 'n');  // 101 bytes
  std::string archive = written([&](Writer& w) { ASSERT_TRUE(w.append_file(name, "abc")); });

  // The size is 102 because the stored name includes its closing NUL: 101 + 1.
  std::string expected = block_bytes(make_header("././@LongLink", 0644, 102, 'L'));
  expected += padded(name + '\0');
  // The entry itself follows with the first 100 bytes of the name, all that its field can hold.
  expected += block_bytes(make_header(name.substr(0, 100), 0644, 3, '0'));
  expected += padded("abc");
  expected += std::string(1024, '\0');
  EXPECT_EQ(archive, expected);

  // A name of exactly 100 bytes fits the field.
  std::string exact =
      written([](Writer& w) { ASSERT_TRUE(w.append_file(std::string(100, 'e'), "")); });
  // One header and the two closing blocks: there is neither a long-name entry nor a data block for
  // empty content.
  EXPECT_EQ(exact.size(), 512u + 1024u);
}

TEST(TarWriter, PaddingAndLargeData) {
  // Covers no data, both sides of a block border, and sizes of many blocks.
  for (std::size_t size : {0u, 1u, 511u, 512u, 513u, 70000u, 600001u}) {
    const std::string data(size, 'd');
    std::string archive = written([&](Writer& w) {
      ASSERT_TRUE(w.append_file("f", data));
      ASSERT_TRUE(w.append_dir("d/"));
    });
    const std::size_t data_blocks = (size + 511) / 512;
    // The 2 stands for the file header and the directory header. With 513 bytes there are two data
    // blocks, so 512 * 4 + 1024 = 3072 bytes, of which 511 are padding.
    ASSERT_EQ(archive.size(), 512 * (2 + data_blocks) + 1024) << size;
    EXPECT_EQ(archive.substr(512, size), data);
    EXPECT_EQ(archive.substr(512 + size, data_blocks * 512 - size),
              std::string(data_blocks * 512 - size, '\0'));
    // The next header must start right on the block border after the padding; a reader finds it by
    // the size alone.
    EXPECT_EQ(archive.substr(512 * (1 + data_blocks), 512),
              block_bytes(make_header("d/", 0755, 0, '5')));
  }
}

TEST_F(TarFile, ReadsWhatItWrites) {
  const std::string long_name = "refs/" + std::string(150, 'l');
  std::string archive = written([&](Writer& w) {
    ASSERT_TRUE(w.append_file("a", "alpha"));
    ASSERT_TRUE(w.append_dir("dir/"));
    ASSERT_TRUE(w.append_file(long_name, std::string(600001, 'x')));
  });
  Walk got = walk(archive);
  ASSERT_FALSE(got.error) << got.error->message();
  ASSERT_EQ(got.entries.size(), 3u);
  EXPECT_EQ(got.entries[0].path, "a");
  EXPECT_EQ(got.data[0], "alpha");
  EXPECT_EQ(got.entries[1].path, "dir/");
  EXPECT_EQ(got.entries[1].typeflag, '5');
  EXPECT_FALSE(got.entries[1].is_regular());
  // The path comes back whole, although the entry's own header has room for only 100 of its 155
  // bytes.
  EXPECT_EQ(got.entries[2].path, long_name);
  EXPECT_EQ(got.data[2], std::string(600001, 'x'));
}

// Data is read into room that is not filled first: every size keeps its exact length, those
// around the inline capacity of a string included.
TEST_F(TarFile, DataOfEverySizeKeepsItsLength) {
  // The string capacities differ between standard libraries, hence the sizes around both 15 and
  // 31; the others surround a block border and exceed 64 KiB by one byte.
  const std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 30, 31, 32, 511, 512, 513, 65537};
  std::string archive = written([&](Writer& w) {
    for (std::size_t size : sizes) {
      ASSERT_TRUE(w.append_file(std::to_string(size), std::string(size, 'd')));
    }
  });
  Walk got = walk(archive);
  ASSERT_FALSE(got.error) << got.error->message();
  ASSERT_EQ(got.data.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(got.data[i], std::string(sizes[i], 'd'));
}

TEST_F(TarFile, HonoursPaxPathAndPosixPrefix) {
  const std::string pax_name = "refs/" + std::string(200, 'p');
  // The path record stands second, so the reader has to step over mtime by its length to find it.
  const std::string records = pax_record("mtime", "0") + pax_record("path", pax_name);
  std::string archive = block_bytes(make_header("PaxHeaders/x", 0644, records.size(), 'x'));
  archive += padded(records);
  // The path record before it replaces this name; short-name must not show up in the walk.
  archive += block_bytes(make_header("short-name", 0644, 2, '0'));
  archive += padded("px");
  archive += block_bytes(posix_header("refs/deep", "x.json", 1));
  archive += padded("u");
  // A GNU header has no prefix: the bytes there are not part of its name.
  Block gnu = make_header("plain", 0644, 0, '\0');
  archive += block_bytes(gnu);
  archive += std::string(1024, '\0');

  Walk got = walk(archive);
  ASSERT_FALSE(got.error) << got.error->message();
  ASSERT_EQ(got.entries.size(), 3u);
  EXPECT_EQ(got.entries[0].path, pax_name);
  EXPECT_EQ(got.data[0], "px");
  // The prefix and the name are joined with a slash that neither field contains.
  EXPECT_EQ(got.entries[1].path, "refs/deep/x.json");
  EXPECT_EQ(got.data[1], "u");
  EXPECT_EQ(got.entries[2].path, "plain");
  // A NUL type flag, the old form of a regular file, counts as regular just like '0'.
  EXPECT_TRUE(got.entries[2].is_regular());
}

// An extended header entry ("x", "g") holding `records`.
std::string extended(char typeflag, std::string_view records) {
  return block_bytes(make_header("PaxHeaders/x", 0644, records.size(), typeflag)) +
         padded(std::string(records));
}

TEST_F(TarFile, PaxSizeRecordsReplaceTheHeaderSize) {
  const std::string data(700, 'd');
  // The size in the base-256 form, as writers store sizes too large for octal digits.
  Block base256 = make_header("b256", 0644, 0, '0');
  std::memcpy(base256.data() + 124, "\x80\0\0\0\0\0\0\0\0\0\0\x05", 12);
  // Without a new checksum the header would be refused before its size was looked at.
  reseal(base256);
  // Of two size records the later wins, so "3" then "00" gives 0, and the next header is expected
  // directly after the emptied entry's. The archive has no closing blocks: it stops after the
  // header of largest, which makes the walk end in an error.
  const std::string archive =
      // Other keywords are read over; the header's own size field says 0.
      extended('x', pax_record("mtime", "1.5") + pax_record("uid", "7") +
                        pax_record("linkpath", "elsewhere") + pax_record("comment", "size=1") +
                        pax_record("size", "700")) +
      block_bytes(make_header("sized", 0644, 0, '0')) + padded(data) + block_bytes(base256) +
      padded("fives") +
      // A record of size 0 empties an entry whose header claims 3 bytes: no data block follows.
      extended('x', pax_record("size", "3") + pax_record("size", "00")) +
      block_bytes(make_header("emptied", 0644, 3, '0')) +
      // Records apply to the one entry after them.
      block_bytes(make_header("after", 0644, 2, '0')) + padded("af") +
      extended('x', pax_record("size", "9223372036854775807")) +
      block_bytes(make_header("largest", 0644, 0, '0'));
  Walk got = walk(archive);
  ASSERT_EQ(got.entries.size(), 5u);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"sized", 700}, {"b256", 5}, {"emptied", 0}, {"after", 2}, {"largest", INT64_MAX}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got.entries[i].path, expected[i].first);
    EXPECT_EQ(got.entries[i].size, expected[i].second) << expected[i].first;
  }
  // The last empty string belongs to largest: read_data returns the nothing that is there, and the
  // error comes from the next call after it.
  EXPECT_EQ(got.data, (std::vector<std::string>{data, "fives", "", "af", ""}));
  // The largest size is taken, and the file does not hold it.
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "archive ends inside the data of entry largest");
}

// What standard tar readers read otherwise than this one, or disagree on among themselves, is
// refused where the walk meets it; the header of a too large extended header is refused before
// its data is looked for.
TEST_F(TarFile, RefusesWhatTarToolsReadOtherwise) {
  const std::string ok = block_bytes(make_header("ok", 0644, 1, '0')) + padded("o");
  // A complete entry, header and block, used below as the data of a directory or link. A reader
  // that ignores the size of such entries would list package.json as an entry of its own; one that
  // honours it would skip it.
  const std::string hidden = block_bytes(make_header("package.json", 0644, 2, '0')) + padded("{}");
  const std::string sparse_text =
      " refused; archive it without sparse detection (GNU tar without -S, bsdtar "
      "--no-read-sparse)";
  // The smallest refused size, one byte over the limit, as the message prints it.
  const std::string huge = std::to_string(zvsdk_package::tar::kMaxExtendedHeader + 1);
  struct Case {
    std::string what;
    std::string bytes;
    std::size_t entries;  // read before the error
    std::string message;
  };
  // Messages show a record's newline as a backslash and an n, and quote at most 64 bytes: "79
  // size=" is 8 bytes, so 56 sevens of the 70 remain. In "9 path" the length points past the 7
  // bytes of the header data, while "7 path" has a matching length and lacks the equals sign. A
  // global size is refused for its keyword, even when its value is no number.
  std::vector<Case> cases = {
      {"global path", extended('g', pax_record("comment", "c") + pax_record("path", "p")) + ok, 0,
       "global extended header sets path"},
      {"global size", ok + extended('g', pax_record("size", "1")) + ok, 1,
       "global extended header sets size"},
      {"global sparse data", extended('g', pax_record("GNU.sparse.major", "1")) + ok, 0,
       "global extended header sets GNU.sparse.major"},
      {"directory sized by a record",
       extended('x', pax_record("size", "512")) + block_bytes(make_header("d/", 0755, 0, '5')) +
           hidden,
       0, "d/: a link, device, directory or FIFO entry carries 512 bytes of data"},
      {"old GNU sparse entry", ok + block_bytes(make_header("refs/holes", 0644, 512, 'S')), 1,
       "sparse entry refs/holes" + sparse_text},
      {"PAX sparse entry, named by its record",
       extended('x', pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                         pax_record("GNU.sparse.name", "refs/holes")) +
           block_bytes(make_header("GNUSparseFile.0/holes", 0644, 512, '0')),
       0, "sparse entry refs/holes" + sparse_text},
      {"PAX sparse entry, named by its path",
       extended('x', pax_record("GNU.sparse.size", "4096") + pax_record("path", "refs/p")) +
           block_bytes(make_header("p", 0644, 512, '0')),
       0, "sparse entry refs/p" + sparse_text},
      {"length beyond the header", extended('x', "9 path\n"), 0,
       "malformed extended header record: 9 path\\n"},
      {"length not a number", extended('x', "x9 path=a\n"), 0,
       "malformed extended header record: x9 path=a\\n"},
      {"no blank", extended('x', "12345"), 0, "malformed extended header record: 12345"},
      {"no '='", extended('x', pax_record("path", "a") + "7 path\n"), 0,
       "malformed extended header record: 7 path\\n"},
      {"no newline", extended('x', "9 path=ab"), 0, "malformed extended header record: 9 path=ab"},
      {"size not decimal", extended('x', pax_record("size", "0x10")), 0,
       "malformed extended header record: 13 size=0x10\\n"},
      {"size negative", extended('x', pax_record("size", "-1")), 0,
       "malformed extended header record: 11 size=-1\\n"},
      {"size empty", extended('x', pax_record("size", "")), 0,
       "malformed extended header record: 8 size=\\n"},
      {"size of 2^63", extended('x', pax_record("size", "9223372036854775808")), 0,
       "malformed extended header record: 28 size=9223372036854775808\\n"},
      {"global header's record", extended('g', pax_record("size", "x")), 0,
       "global extended header sets size"},
      {"record cut at 64 bytes", extended('x', pax_record("size", std::string(70, '7'))), 0,
       "malformed extended header record: 79 size=" + std::string(56, '7')},
  };
  // Both kinds of link, both kinds of device, directory and FIFO, each claiming the 1024 bytes of
  // hidden as data.
  for (const char type : {'1', '2', '3', '4', '5', '6'}) {
    cases.push_back({fmt::format("type {} with data", type),
                     ok + block_bytes(make_header("d/", 0755, hidden.size(), type)) + hidden, 1,
                     fmt::format("d/: a link, device, directory or FIFO entry carries {} bytes of "
                                 "data",
                                 hidden.size())});
  }
  for (const char type : {'L', 'K', 'x', 'g'}) {
    // Nothing follows the header: the size is refused before the file's end is met.
    cases.push_back(
        {fmt::format("{} entry over 1 MiB", type),
         ok + block_bytes(make_header("././@LongLink", 0644,
                                      zvsdk_package::tar::kMaxExtendedHeader + 1, type)),
         1, "extended header of " + huge + " bytes exceeds 1 MiB"});
  }
  for (const Case& c : cases) {
    // The refusal must not depend on whether the caller reads data, so both ways have to give the
    // same entries and message.
    for (const bool read : {true, false}) {
      Walk got = walk(c.bytes, read);
      EXPECT_EQ(got.entries.size(), c.entries) << c.what;
      ASSERT_TRUE(got.error) << c.what;
      EXPECT_EQ(got.error->message(), c.message) << c.what;
    }
  }

  // Just within the limits, and what is read over: an extended header of 1 MiB, a long-link
  // entry, a global header of other keywords.
  std::string name(zvsdk_package::tar::kMaxExtendedHeader - 1, 'n');
  const std::string accepted =
      block_bytes(make_header("././@LongLink", 0644, name.size() + 1, 'L')) + padded(name + '\0') +
      ok + block_bytes(make_header("././@LongLink", 0644, 6, 'K')) + padded("target") +
      extended('g', pax_record("comment", "c") + pax_record("mtime", "0")) +
      block_bytes(make_header("link", 0777, 0, '2')) +
      block_bytes(make_header("contiguous", 0644, 1, '7')) + padded("c") + std::string(1024, '\0');
  Walk got = walk(accepted);
  ASSERT_FALSE(got.error) << got.error->message();
  ASSERT_EQ(got.entries.size(), 3u);
  // The long name lands on the entry whose header says "ok". The link target and the global header
  // after it produce no entries, so link comes next.
  EXPECT_EQ(got.entries[0].path, name);
  EXPECT_EQ(got.entries[1].path, "link");
  EXPECT_EQ(got.entries[2].path, "contiguous");
  EXPECT_EQ(got.data[2], "c");
}

TEST_F(TarFile, EndsAndFailures) {
  const std::string one = written([](Writer& w) { ASSERT_TRUE(w.append_file("a", "alpha")); });
  const std::string entry = one.substr(0, 1024);  // header and data block, no end blocks
  std::string bad_checksum = one;
  // Changes a name byte and leaves the stored checksum as it was.
  bad_checksum[0] = 'b';
  Block size_block = make_header("a", 0644, 5, '0');
  // Not an octal digit. The header is resealed afterwards so that the checksum passes and the size
  // field is what fails.
  size_block[124] = 'z';
  reseal(size_block);
  const std::string bad_size = block_bytes(size_block) + padded("alpha");
  std::string bad_pax = block_bytes(make_header("p", 0644, 7, 'x')) + padded("9 path\n");
  // Announces 600 bytes of name and holds one, so the file ends inside the name.
  const std::string long_cut = block_bytes(make_header("././@LongLink", 0644, 600, 'L')) + "x";

  struct Case {
    const char* what;
    std::string bytes;
    std::size_t entries;  // read before the end or the error
    std::optional<TarError::Kind> error;
  };
  // A file that stops on a block border before a header counts as ended, with one zero block or
  // none; a partial header is Truncated. UINT64_MAX is refused as a header error, whereas
  // INT64_MAX, used in the size test above, is taken and fails later for lack of data.
  const std::vector<Case> cases = {
      {"empty file", "", 0, std::nullopt},
      {"one zero block", std::string(512, '\0'), 0, std::nullopt},
      {"no end blocks", entry, 1, std::nullopt},
      {"nothing read after the first zero block", one + "garbage", 1, std::nullopt},
      {"short first block", "hello", 0, TarError::Kind::Truncated},
      {"cut inside a header", entry + std::string(100, 'h'), 1, TarError::Kind::Truncated},
      {"bad checksum", bad_checksum, 0, TarError::Kind::BadChecksum},
      {"unreadable size", bad_size, 0, TarError::Kind::BadHeader},
      {"size beyond any file", block_bytes(make_header("h", 0644, UINT64_MAX, '0')), 0,
       TarError::Kind::BadHeader},
      {"malformed pax record", bad_pax, 0, TarError::Kind::BadRecord},
      {"long name cut short", long_cut, 0, TarError::Kind::Truncated},
  };
  for (const Case& c : cases) {
    Walk got = walk(c.bytes);
    EXPECT_EQ(got.entries.size(), c.entries) << c.what;
    // An ASSERT, because the lines below read the error and must not do so when there is none.
    ASSERT_EQ(got.error.has_value(), c.error.has_value())
        << c.what << ": " << (got.error ? got.error->message() : "");
    if (c.error) {
      EXPECT_EQ(got.error->kind, *c.error) << c.what << ": " << got.error->message();
    }
  }
}

TEST_F(TarFile, CutInsideDataShowsOnTheNextEntry) {
  const std::string archive = written([](Writer& w) {
    ASSERT_TRUE(w.append_file("first", std::string(700, 'f')));
    ASSERT_TRUE(w.append_file("second", "s"));
  });
  // Cut inside the data: reading gives what is there; going on fails.
  {
    // Leaves the header and 300 of the 700 bytes. read_data hands these out without an error, so a
    // caller notices the cut only by calling next again or by comparing lengths.
    Walk got = walk(archive.substr(0, 512 + 300));
    ASSERT_EQ(got.data.size(), 1u);
    EXPECT_EQ(got.data[0], std::string(300, 'f'));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, TarError::Kind::Truncated);
    EXPECT_EQ(got.error->message(), "archive ends inside the data of entry first");
  }
  // Cut inside the padding, the data not read: the skip fails.
  {
    // All 700 data bytes are present, but the blocks run to 1024 and the file stops at 800, so
    // missing padding alone counts as truncation.
    Walk got = walk(archive.substr(0, 512 + 800), false);
    ASSERT_EQ(got.entries.size(), 1u);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, TarError::Kind::Truncated);
  }
  // A header that claims far more than the file holds allocates only what is there.
  {
    std::string lie = block_bytes(make_header("lie", 0644, std::uint64_t{1} << 40, '0')) + "abc";
    Walk got = walk(lie);
    ASSERT_EQ(got.data.size(), 1u);
    EXPECT_EQ(got.data[0], "abc");
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, TarError::Kind::Truncated);
  }
}

// Input that cannot seek (a pipe): skipped data is read and dropped, and sizes are not trusted
// for allocation.
TEST_F(TarFile, ReadsFromAPipe) {
  const std::string archive = written([](Writer& w) {
    ASSERT_TRUE(w.append_file("skipped", std::string(300000, 's')));
    ASSERT_TRUE(w.append_file("kept", std::string(70000, 'k')));
  });
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The second round ends the stream 1000 bytes into the 300000 of the skipped entry.
  for (const std::size_t length : {archive.size(), std::size_t{512 + 1000}}) {
    // Opening a FIFO blocks until its other end is opened too, so the writing side needs a thread
    // of its own. It is joined within the round, which keeps length and archive valid for it.
    std::thread feeder([&] {
      int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      std::string_view rest(archive.data(), length);
      while (!rest.empty()) {
        // A pipe takes in less than the whole archive at a time, so the write may be partial and
        // the rest is sent in further turns.
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
    auto reader = Reader::open(fifo);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    std::vector<std::string> names, kept;
    std::optional<TarError> failure;
    for (;;) {
      auto entry = reader->next();
      if (!entry) {
        failure = entry.error();
        break;
      }
      if (!*entry) break;
      names.push_back((*entry)->path);
      // The first entry is left unread on purpose, so next has to consume its data. A failed read
      // turns into "?" and shows up in the comparison below.
      if ((*entry)->path == "kept") kept.push_back(reader->read_data().value_or("?"));
    }
    // Comes before the checks, because an ASSERT that left the test with the thread unjoined would
    // end the whole process.
    feeder.join();
    if (length == archive.size()) {
      EXPECT_FALSE(failure) << failure->message();
      EXPECT_EQ(names, (std::vector<std::string>{"skipped", "kept"}));
      EXPECT_EQ(kept, (std::vector<std::string>{std::string(70000, 'k')}));
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message(), "archive ends inside the data of entry skipped");
    }
  }
}

// Does nothing, but has to exist: an ignored signal would not interrupt a read, and the default
// action of SIGUSR1 ends the process.
void on_signal(int) {}

// A read from a slow pipe cut short by a signal (a handler installed without SA_RESTART) is
// retried; it must not be mistaken for the end of the archive.
TEST_F(TarFile, InterruptedReadsFromASlowPipeLoseNothing) {
  const std::string archive = written([](Writer& w) {
    ASSERT_TRUE(w.append_file("first", "1"));
    ASSERT_TRUE(w.append_file("second", "2"));
  });
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: a blocked read fails with EINTR
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;  // a reader that stops early must not end the test by SIGPIPE
  // Signal actions belong to the whole process, so the old ones are kept and put back for the
  // tests that follow.
  struct sigaction old_usr1 {
  }, old_pipe{};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  // Taken here, in the thread that will read; inside the lambda the call would name the feeder.
  const pthread_t reader_thread = ::pthread_self();
  std::thread feeder([&] {
    // Closed when the thread function returns, which is how the reader sees the end of the stream.
    support::files::Fd fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    auto send = [&](std::string_view bytes) {
      while (fd && !bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    // The first entry, then a pause filled with signals while the reader waits for the second.
    send(std::string_view(archive).substr(0, 1024));
    // Twenty signals 10 ms apart spread over about 200 ms, so that some of them meet the reader
    // blocked in its read.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::pthread_kill(reader_thread, SIGUSR1);
    }
    send(std::string_view(archive).substr(1024));
  });
  const Walk got = walk_file(fifo, false);
  // Must precede the restoring of the handlers: a SIGUSR1 sent after that would meet the old
  // action, which by default ends the process.
  feeder.join();
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_FALSE(got.error) << got.error->message();
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].path, "first");
  EXPECT_EQ(got.entries[1].path, "second");
}

TEST_F(TarFile, OpenFailures) {
  auto missing = Reader::open(dir_ / "missing.tar");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  // The directory has to be refused by open itself, not by the first next.
  auto directory = Reader::open(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "Is a directory");
}

}  // namespace

namespace {

// Data taken from a file gives the same archive as the same data held in memory, whether the
// writer reads it or a copier moves it; a file that ends early fails, one that grew gives only
// the size asked for.
TEST_F(TarFile, FileDataIsWrittenAsHeldData) {
  for (const std::size_t size : {0u, 1u, 511u, 70000u, 600001u}) {
    std::string data(size, '\0');
    // The pattern repeats every 37 bytes, which divides neither a 512-byte block nor a 1000-byte
    // piece, so a block written twice or out of place changes the result.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('A' + i % 37);
    const fs::path file = dir_ / "data";
    // The file is five bytes longer than the size passed to the writer, and these bytes must not
    // reach the archive.
    ASSERT_TRUE(support::files::write_file_atomic(file, data + "grown"));
    const std::string held = written([&](Writer& w) { ASSERT_TRUE(w.append_file("f", data)); });
    for (const bool copier : {false, true}) {
      // The sink and the copier append to the same string. The writer must therefore hand its
      // buffered header to the sink before it calls the copier, or the data would land ahead of
      // the header.
      std::string out;
      std::size_t copied = 0;
      Writer writer(
          [&out](std::string_view bytes) -> std::expected<void, TarError> {
            out.append(bytes);
            return {};
          },
          copier ? zvsdk_package::tar::Copier(
                       [&](int fd, std::uint64_t count) -> std::expected<std::uint64_t, TarError> {
                         // Moves at most 1000 bytes per call, fewer than a large file needs, so
                         // the writer has to keep calling: 70 times for 70000 bytes.
                         std::string piece(std::min<std::uint64_t>(count, 1000), '\0');
                         const ssize_t n = ::read(fd, piece.data(), piece.size());
                         if (n < 0) return std::unexpected(TarError{TarError::Kind::Io, "read"});
                         out.append(piece, 0, static_cast<std::size_t>(n));
                         copied += static_cast<std::size_t>(n);
                         return static_cast<std::uint64_t>(n);
                       })
                 : zvsdk_package::tar::Copier());
      // Opened anew in each round, so that reading starts at offset 0.
      support::files::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(writer.append_file_from("f", size, fd.get()));
      ASSERT_TRUE(writer.finish());
      EXPECT_EQ(out, held) << size << (copier ? " copied" : " read");
      // Small files always go through the writer's buffer.
      EXPECT_EQ(copied, copier && size >= 65536 ? size : 0u) << size;
    }
  }

  ASSERT_TRUE(support::files::write_file_atomic(dir_ / "short", "12345"));
  support::files::Fd fd(::open((dir_ / "short").c_str(), O_RDONLY | O_CLOEXEC));
  Writer writer([](std::string_view) -> std::expected<void, TarError> { return {}; });
  // Asks for 9 bytes of a file that has 5. The header with the size is laid down ahead of the
  // data, so a short file cannot be mended by a smaller size and is reported as an error.
  auto ok = writer.append_file_from("blobs/x", 9, fd.get());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().kind, TarError::Kind::ShortSource);
  EXPECT_EQ(ok.error().message(), "the file of entry blobs/x ended after 5 of its 9 bytes");
}

// Data read in pieces is the data read whole; in an archive cut short the pieces stop where
// the file does, and the walk fails after them.
TEST_F(TarFile, ReadsDataInPieces) {
  const std::string big(600001, 'x');
  const std::string archive = written([&](Writer& w) {
    ASSERT_TRUE(w.append_file("big", big));
    ASSERT_TRUE(w.append_file("small", "tail"));
  });
  // The second round keeps the header and 300000 of the 600001 data bytes.
  for (const std::size_t cut : {archive.size(), std::size_t{512 + 300000}}) {
    auto reader = Reader::open(put(archive.substr(0, cut)));
    ASSERT_TRUE(reader);
    auto entry = reader->next();
    ASSERT_TRUE(entry && *entry);
    std::string got;
    std::vector<char> piece(4096);
    for (;;) {
      auto n = reader->read_chunk(piece);
      ASSERT_TRUE(n);
      // Zero means that no more data can be had, at the end of the entry as well as at the end of
      // a cut file; data_left tells the two apart.
      if (*n == 0) break;
      got.append(piece.data(), *n);
    }
    if (cut == archive.size()) {
      EXPECT_EQ(got, big);
      EXPECT_EQ(reader->data_left(), 0u);
      // The 600001 bytes end 449 bytes into their last block, so next still has 63 bytes of
      // padding to pass before it finds small.
      auto next = reader->next();
      ASSERT_TRUE(next && *next);
      EXPECT_EQ((*next)->path, "small");
    } else {
      EXPECT_EQ(got, big.substr(0, 300000));
      // Counted from the size in the header, not from what the file holds: 300001 bytes are still
      // owed.
      EXPECT_EQ(reader->data_left(), big.size() - 300000);
      auto next = reader->next();
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().kind, TarError::Kind::Truncated);
    }
  }
}

}  // namespace
