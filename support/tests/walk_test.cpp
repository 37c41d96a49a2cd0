/*
 * Runs the directory walk over real temporary trees and compares the entries it yields, in order,
 * with lists written out by hand. Nearly every test goes through walk_all, which opens a walk,
 * calls next() until it gives an error or an empty result, and copies each entry into a Seen. A
 * callback can act while the walk stands between two entries, to skip a directory or to delete
 * files under it. The tests build their own Tree, so they share no files.
 */
#include "support/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/testing/tree.hpp"

namespace fs = std::filesystem;
using support::testing::Tree;
using support::walk::Options;
using support::walk::Type;
using support::walk::Walk;
using support::walk::WalkError;

namespace {

// What the walk reports for one entry; "content" is read through the entry's descriptor.
struct Seen {
  std::string path;
  Type type;
  bool link;
  std::string content;
  bool operator==(const Seen&) const = default;
};

// GoogleTest picks this up to print a Seen when a comparison fails; otherwise it would dump raw
// bytes. The type appears as its number.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.path << " type " << static_cast<int>(s.type) << (s.link ? " link " : " ")
             << s.content;
}

// The iterator's own descriptor on /proc/self/fd is part of the count. It is there on each call,
// so two counts can be compared directly.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Both members can be filled at once: entries returned before an error stay in `seen`.
struct Result {
  std::vector<Seen> seen;
  std::optional<WalkError> error;
};

// Walks `root` to its end or its first error; `on_entry` may act between entries.
Result walk_all(const fs::path& root, Options options = {},
                const std::function<void(Walk&, const Seen&)>& on_entry = {}) {
  Result result;
  auto walk = Walk::open(root, std::move(options));
  if (!walk) {
    result.error = walk.error();
    return result;
  }
  for (;;) {
    // next() has three outcomes: an error, an empty value at the end of the walk, or an entry. The
    // error has to be ruled out before the inner value is looked at.
    auto entry = walk->next();
    if (!entry) {
      result.error = entry.error();
      return result;
    }
    if (!*entry) return result;
    const auto& e = **entry;
    // The path is copied into a string of its own, so the record stays valid once the walk moves
    // on.
    Seen seen{std::string(e.path), e.type, e.link, {}};
    if (e.type == Type::Regular) {
      // A failed read becomes content such as "<error text>", so it shows up as a mismatch in the
      // comparison instead of ending the walk.
      auto bytes = support::files::read_open_file(e.fd);
      seen.content = bytes ? *bytes : "<" + bytes.error().text + ">";
    } else if (e.type == Type::Directory) {
      // This holds for followed links too, so the status must be that of the target directory and
      // not of the link.
      EXPECT_TRUE(S_ISDIR(e.status.st_mode)) << e.path;
    } else {
      // Pipes and links that are not followed must come without a descriptor. Opening a pipe for
      // reading could block until a writer appears.
      EXPECT_EQ(e.fd, -1) << e.path;
    }
    result.seen.push_back(seen);
    // Runs after the entry is recorded and before the next next(), so skip() applies to the entry
    // just returned.
    if (on_entry) on_entry(*walk, seen);
  }
}

// A directory comes before its contents, and its contents before its next sibling: "a", "a/empty",
// "a/sub", "a/sub/y", "a/z.txt", then "b.txt". Names compare as unsigned bytes: '.' is 0x2e, 'B'
// 0x42, 'a' 0x61, and "\xff" comes last, where a signed comparison would put it first.
TEST(Walk, DepthFirstInByteOrderOfNames) {
  Tree t;
  t.file("b.txt", "b");
  t.file("a/z.txt", "z");
  t.file("a/sub/y", "y");
  t.dir("a/empty");
  t.file(".dot", "dot");
  t.file("B", "upper");
  t.file("\xff", "high byte");
  t.link("l", "b.txt");
  ASSERT_EQ(::mkfifo((t.root / "p").c_str(), 0600), 0);

  // Links are not followed unless asked: reported as they are, never opened.
  const std::vector<Seen> expected = {
      {".dot", Type::Regular, false, "dot"},
      {"B", Type::Regular, false, "upper"},
      {"a", Type::Directory, false, ""},
      {"a/empty", Type::Directory, false, ""},
      {"a/sub", Type::Directory, false, ""},
      {"a/sub/y", Type::Regular, false, "y"},
      {"a/z.txt", Type::Regular, false, "z"},
      {"b.txt", Type::Regular, false, "b"},
      {"l", Type::Other, true, ""},
      {"p", Type::Other, false, ""},
      {"\xff", Type::Regular, false, "high byte"},
  };
  auto result = walk_all(t.root);
  ASSERT_FALSE(result.error) << result.error->message();
  EXPECT_EQ(result.seen, expected);

  // A directory skipped right after it was returned is not entered.
  auto skipped = walk_all(t.root, {}, [](Walk& walk, const Seen& seen) {
    if (seen.path == "a/sub") walk.skip();
  });
  ASSERT_FALSE(skipped.error);
  std::vector<std::string> paths;
  for (const auto& s : skipped.seen) paths.push_back(s.path);
  // Only "a/sub/y" is gone. The skipped directory itself is still listed, and the walk goes on
  // with its sibling "a/z.txt".
  EXPECT_EQ(paths, (std::vector<std::string>{".dot", "B", "a", "a/empty", "a/sub", "a/z.txt",
                                             "b.txt", "l", "p", "\xff"}));
}

// A path longer than PATH_MAX is no obstacle: every call is relative to a descriptor.
TEST(Walk, ReachesPathsLongerThanPathMax) {
  Tree t;
  t.file("a.txt", "a");
  const std::string deep = t.deep_file("d", 24, "deep");
  // Guards the test itself: with a shorter path it would pass without showing anything.
  ASSERT_GT((t.root / "d" / deep).string().size(), static_cast<std::size_t>(PATH_MAX));
  auto result = walk_all(t.root);
  ASSERT_FALSE(result.error) << result.error->message();
  ASSERT_EQ(result.seen.size(), 2u + 1u + 24u);  // a.txt, d, 24 directories, deep.txt
  EXPECT_EQ(result.seen.back(), (Seen{"d/" + deep, Type::Regular, false, "deep"}));
}

// "b" disappears as a file and "c" as a directory with its contents. Neither may turn into an
// error, so the walk yields just "a" and "d".
TEST(Walk, EntriesThatVanishAreLeftOut) {
  Tree t;
  t.file("a", "a");
  t.file("b", "b");
  t.file("c/x", "x");
  t.file("d", "d");
  // The listing of the root is taken before "a" is returned; "b" and "c" go after that.
  auto result = walk_all(t.root, {}, [&](Walk&, const Seen& seen) {
    if (seen.path == "a") {
      fs::remove(t.root / "b");
      fs::remove_all(t.root / "c");
    }
  });
  ASSERT_FALSE(result.error) << result.error->message();
  ASSERT_EQ(result.seen.size(), 2u);
  EXPECT_EQ(result.seen[1].path, "d");
}

TEST(Walk, FollowedLinksStayInsideTheBoundary) {
  // A separate tree that outlives the cases, whose setups capture it by reference. Its targets
  // really exist, so a link to them fails for leading outside and not for being broken.
  Tree outside;
  outside.file("secret", "private");
  struct Case {
    const char* name;
    std::function<void(const Tree&)> setup;
    std::vector<Seen> seen;  // up to the error, if any
    std::optional<WalkError::Kind> error;
    // Relative to the walked directory; empty when the root itself is at fault.
    std::string error_path;
    // The errno expected in the error. It stays 0 for the link errors, which come from no failed
    // system call.
    int error_code = 0;
  };
  // Each case walks "top/s" with "top" as the boundary, so a link may leave the walked directory
  // and still be inside. In the last case "sub/up" leads to "top", which is not yet on the path
  // and is returned; its child "s" is the walk's own root, so the cycle is reported at "sub/up/s".
  const std::vector<Case> cases = {
      {"links to a file and a directory inside, and a chain of links",
       [](const Tree& t) {
         t.file("top/f", "f");
         t.file("top/dir/g", "g");
         t.link("top/s/a-file", "../f");
         t.link("top/s/b-dir", "../dir");
         t.link("top/s/c-chain", "a-file");
         // Resolves from top/s up to top, down into s, up again and to top/f. Passing above the
         // walked directory is fine while the path stays within "top".
         t.link("top/s/d-around", "../s/../f");
       },
       {{"a-file", Type::Regular, true, "f"},
        {"b-dir", Type::Directory, true, ""},
        {"b-dir/g", Type::Regular, false, "g"},
        {"c-chain", Type::Regular, true, "f"},
        {"d-around", Type::Regular, true, "f"}}},
      {"links that lead nowhere, or to a pipe",
       [](const Tree& t) {
         t.file("top/s/real", "r");
         t.link("top/s/gone", "missing");
         // "real" is a file, so nothing can lie below it. Like the missing target of "gone", this
         // leaves the link out without an error.
         t.link("top/s/through-file", "real/x");
         ASSERT_EQ(::mkfifo((t.root / "top/pipe").c_str(), 0600), 0);
         t.link("top/s/to-pipe", "../pipe");
       },
       {{"real", Type::Regular, false, "r"}, {"to-pipe", Type::Other, true, ""}}},
      {"a file link leading outside",
       [&](const Tree& t) {
         t.file("top/s/a", "a");
         t.link("top/s/b", outside.root / "secret");
       },
       {{"a", Type::Regular, false, "a"}},
       WalkError::Kind::LinkOutside,
       "b"},
      {"a chain whose last link leads outside",
       [&](const Tree& t) {
         // The error names "a", where the walk met the chain, and not "b", whose target is
         // outside.
         t.link("top/s/a", "b");
         t.link("top/s/b", outside.root / "secret");
       },
       {},
       WalkError::Kind::LinkOutside,
       "a"},
      {"a directory link leading outside",
       [&](const Tree& t) { t.link("top/s/d", outside.root); },
       {},
       WalkError::Kind::LinkOutside,
       "d"},
      {"the root itself outside",
       [&](const Tree& t) { t.link("top/s", outside.root); },
       {},
       WalkError::Kind::LinkOutside,
       ""},
      {"links in a loop",
       [](const Tree& t) {
         // Unlike a broken link, a loop ends the walk: resolving "x" fails with ELOOP, which is a
         // Status error and not a LinkCycle.
         t.link("top/s/x", "y");
         t.link("top/s/y", "x");
       },
       {},
       WalkError::Kind::Status,
       "x",
       ELOOP},
      {"a cycle of directory links",
       [](const Tree& t) { t.link("top/s/sub/up", "../.."); },
       {{"sub", Type::Directory, false, ""}, {"sub/up", Type::Directory, true, ""}},
       WalkError::Kind::LinkCycle,
       "sub/up/s"},
  };
  for (const auto& c : cases) {
    Tree t;
    c.setup(t);
    // Counted after the setup and compared once walk_all has destroyed its Walk, so the cases that
    // end in an error check the cleanup as well.
    const std::size_t descriptors = open_descriptors();
    auto result = walk_all(t.root / "top/s", {.follow_links = true, .boundary = t.root / "top"});
    EXPECT_EQ(open_descriptors(), descriptors) << c.name << ": the walk closes all it opened";
    EXPECT_EQ(result.seen, c.seen) << c.name;
    ASSERT_EQ(result.error.has_value(), c.error.has_value())
        << c.name << ": " << (result.error ? result.error->message() : "");
    if (!c.error) continue;
    EXPECT_EQ(result.error->kind, *c.error) << c.name;
    EXPECT_EQ(result.error->path, c.error_path) << c.name;
    EXPECT_EQ(result.error->io.code, c.error_code) << c.name;
  }
}

// An empty path is shown as ".", and the system's error text is added for Open, List and Status
// but not for the two link errors.
TEST(Walk, ErrorMessagesNameThePath) {
  using Kind = WalkError::Kind;
  const auto io = support::files::IoError::from_errno(ELOOP);
  const std::vector<std::pair<WalkError, std::string>> cases = {
      {{Kind::Open, "", support::files::IoError::from_errno(ENOENT)},
       "cannot open .: No such file or directory"},
      {{Kind::List, "a/b", support::files::IoError::from_errno(EIO)},
       "cannot list a/b: Input/output error"},
      {{Kind::Status, "x", io}, "cannot read the status of x: Too many levels of symbolic links"},
      {{Kind::LinkOutside, "l", {}}, "l: symbolic link leads outside the walked tree"},
      {{Kind::LinkCycle, "s/up", {}}, "directory link cycle at s/up"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);

  Tree t;
  // A missing root already fails in open(), before any call of next().
  auto missing = Walk::open(t.root / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot open .: No such file or directory");
}

TEST(Walk, UnreadableDirectoryEndsTheWalk) {
  // Root passes permission checks, so the expected failure would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  Tree t;
  t.file("locked/a", "a");
  fs::permissions(t.root / "locked", fs::perms::owner_read);  // listed, not searchable
  auto result = walk_all(t.root);
  // Restored before the assertions, since a failing ASSERT returns at once and the tree could not
  // be removed with the directory still locked.
  fs::permissions(t.root / "locked", fs::perms::owner_all);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message(), "cannot read the status of locked/a: Permission denied");
}

}  // namespace
