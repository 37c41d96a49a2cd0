#include "support/lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using support::files::read_file;
using support::lines::Appender;
using support::lines::Ends;
using support::lines::Open;
using support::lines::Reader;
using support::testing::TempDir;

namespace {

// A line comes back in two layers: the outer one holds an error on failure, the inner one is empty
// at the end of input. Failures are checked with EXPECT because ASSERT needs a function returning
// void.
std::vector<std::string> read_lines(const fs::path& path, Ends ends) {
  auto reader = Reader::open(path, ends);
  EXPECT_TRUE(reader);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader->next();
    EXPECT_TRUE(line) << line.error().message();
    if (!line || !*line) break;
    lines.emplace_back(**line);
  }
  // An unterminated last line counts too: after "a\nb" the number is 2.
  EXPECT_EQ(reader->line_number(), lines.size());
  return lines;
}

void write(const fs::path& path, std::string_view bytes) {
  ASSERT_TRUE(support::files::write_file_atomic(path, bytes));
}

TEST(LineAppender, CreatesExclusivelyAndAppendsWholeLines) {
  TempDir dir;
  const fs::path log = dir.path / "events.jsonl";
  // The umask is process-wide, so it is fixed for the open and put back at once. 0600 & ~022 is
  // still 0600, the mode checked below.
  const mode_t mask = ::umask(022);
  auto file = Appender::open(log, Open::CreateExclusive, 0600);
  ::umask(mask);
  ASSERT_TRUE(file) << file.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_TRUE(file->append("{\"seq\":1}"));
  // An empty line still gets its line end, which accounts for the two \n in a row in the final
  // contents.
  ASSERT_TRUE(file->append(""));
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->close());
  EXPECT_FALSE(file->append("after close"));

  auto again = Appender::open(log, Open::CreateExclusive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  ASSERT_TRUE(support::lines::append_line(log, "{\"seq\":2}"));
  EXPECT_EQ(*read_file(log), "{\"seq\":1}\n\n{\"seq\":2}\n");
}

TEST(LineAppender, ExistingFileOnlyIsNeverCreated) {
  TempDir dir;
  auto file = Appender::open(dir.path / "gone", Open::Existing);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, ENOENT);
  EXPECT_EQ(support::lines::append_line(dir.path / "gone", "x").error().code, ENOENT);
  EXPECT_EQ(dir.entries(), 0u);
}

// Two appenders on one file: each line lands at the end, none over another.
TEST(LineAppender, LinesGoToTheEndWhateverWasAppendedMeanwhile) {
  TempDir dir;
  const fs::path log = dir.path / "log";
  write(log, "first\n");
  auto a = Appender::open(log, Open::Existing);
  auto b = Appender::open(log, Open::Existing);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->append("a1"));
  ASSERT_TRUE(b->append("b1"));
  // This must land behind b1, so the appender cannot rely on where its own last write ended.
  ASSERT_TRUE(a->append("a2"));
  EXPECT_EQ(*read_file(log), "first\na1\nb1\na2\n");
}

TEST(LineReader, SplitsAtLineEnds) {
  struct Case {
    std::string text;
    Ends ends;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", Ends::Lf, {}},
      {"\n", Ends::Lf, {""}},
      {"a", Ends::Lf, {"a"}},
      {"a\n", Ends::Lf, {"a"}},
      {"a\nb", Ends::Lf, {"a", "b"}},
      {"a\n\n\nb\n", Ends::Lf, {"a", "", "", "b"}},
      {"a\r\nb\r\n", Ends::Lf, {"a\r", "b\r"}},
      {"a\r\nb\r\n", Ends::CrLf, {"a", "b"}},
      {"\r\n\r\n", Ends::CrLf, {"", ""}},
      // Only a "\r" right before "\n" is part of the line end.
      {"a\rb\r\r\nc\r", Ends::CrLf, {"a\rb\r", "c\r"}},
      {std::string("a\0b\nc", 5), Ends::Lf, {std::string("a\0b", 3), "c"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write(dir.path / "f", c.text);
    EXPECT_EQ(read_lines(dir.path / "f", c.ends), c.lines) << testing::PrintToString(c.text);
  }
}

// Lines shorter and far longer than one read block, and lines that straddle block boundaries.
TEST(LineReader, LinesOfAnyLengthAcrossReadBlocks) {
  std::vector<std::string> expected;
  std::string text;
  for (std::size_t i = 0; i < 3000; ++i) {
    // Lengths cover 0 to 1998: 37 and 1999 share no factor, so 3000 steps meet each of them. i = 0
    // gives an empty line, i = 55 gives 2035 % 1999 = 36.
    expected.push_back(std::string(i * 37 % 1999, static_cast<char>('a' + i % 26)));
  }
  expected.push_back(std::string(1 << 20, 'L'));  // many blocks long
  expected.push_back("");
  expected.push_back("tail");
  for (const std::string& line : expected) text += line + "\n";
  text.pop_back();  // the last line has no line end
  TempDir dir;
  write(dir.path / "f", text);
  EXPECT_EQ(read_lines(dir.path / "f", Ends::Lf), expected);
}

TEST(LineReader, StreamsFromAPipe) {
  TempDir dir;
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, hence the thread. The reader sees
  // the end of input once the write end is closed.
  std::thread writer([&] {
    support::files::Fd fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    for (int i = 0; i < 2000; ++i) {
      const std::string line = "line " + std::to_string(i) + "\r\n";
      if (::write(fd.get(), line.data(), line.size()) < 0) return;
    }
  });
  auto lines = read_lines(fifo, Ends::CrLf);
  // Joined before the ASSERT below: returning with a joinable thread would end the whole process.
  writer.join();
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 1999");
}

// A bound on the line: a line of exactly that length is read, its line end not counted; one
// byte more is an error naming the line, whether a line end follows or the file ends.
TEST(LineReader, LinesLongerThanTheBoundAreRefused) {
  struct Case {
    std::string text;
    Ends ends;
    std::size_t bound;
    std::vector<std::string> lines;  // read before the error
    std::string error;               // empty: none
  };
  const std::string k(1024, 'k');
  const Case cases[] = {
      {"ab\nabc\r\n", Ends::CrLf, 3, {"ab", "abc"}, ""},
      {"ab\nabc\r\n", Ends::Lf, 3, {"ab"}, "line 2 is longer than 3 bytes"},
      {"abcd", Ends::Lf, 3, {}, "line 1 is longer than 3 bytes"},
      {"\n\nabcd\n", Ends::CrLf, 3, {"", ""}, "line 3 is longer than 3 bytes"},
      {k + "\n" + k + "k", Ends::Lf, 1024, {k}, "line 2 is longer than 1 KiB"},
      // Far more than the bound without any line end: refused before it is read whole.
      {std::string(1 << 20, 'x'), Ends::Lf, 100000, {}, "line 1 is longer than 100000 bytes"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write(dir.path / "f", c.text);
    auto reader = Reader::open(dir.path / "f", c.ends, c.bound);
    ASSERT_TRUE(reader);
    std::vector<std::string> lines;
    std::string error;
    for (;;) {
      auto line = reader->next();
      if (!line) {
        EXPECT_EQ(line.error().code, EFBIG);
        error = line.error().message();
        break;
      }
      if (!*line) break;
      lines.emplace_back(**line);
    }
    EXPECT_EQ(lines, c.lines) << c.error;
    EXPECT_EQ(error, c.error);
  }
  // 64 MiB and a byte of zeros (a hole: nothing to write) as the second line.
  write(dir.path / "f", "first\n");
  fs::resize_file(dir.path / "f", 6 + (std::uint64_t{64} << 20) + 1);
  auto reader = Reader::open(dir.path / "f", Ends::Lf, std::size_t{64} << 20);
  ASSERT_TRUE(reader);
  EXPECT_EQ(**reader->next(), "first");
  EXPECT_EQ(reader->next().error().message(), "line 2 is longer than 64 MiB");
}

// Only a regular file is opened so, and a FIFO without a writer is refused at once.
TEST(LineReader, RegularFilesOnly) {
  TempDir dir;
  write(dir.path / "f", "a\nb");
  EXPECT_EQ(read_lines(dir.path / "f", Ends::Lf), (std::vector<std::string>{"a", "b"}));
  auto file = Reader::open_regular(dir.path / "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(**file->next(), "a");
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), dir.path}) {
    auto reader = Reader::open_regular(path);
    ASSERT_FALSE(reader) << path;
    EXPECT_EQ(reader.error().code, path == dir.path ? EISDIR : EINVAL) << path;
  }
  EXPECT_EQ(Reader::open_regular(dir.path / "none").error().code, ENOENT);
}

TEST(LineReader, MissingFile) {
  TempDir dir;
  auto reader = Reader::open(dir.path / "none");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().code, ENOENT);
}

}  // namespace
