/*
 * Checks the session store from the outside: how the audit root follows from COMPANY_HOME and
 * HOME, which ids may name a session folder, how version 7 ids are laid out, and what a new
 * session leaves on disk. The path tests set both variables through ScopedEnv before asking for a
 * path, so the machine's own values play no part. The tests that write hand create_session a
 * folder below a temporary Tree, and so need no audit root from the environment.
 */
#include "zvaudit/store.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <regex>
#include <string>
#include <tuple>

#include "fixture.hpp"
#include "support/testing/env.hpp"
#include "support/testing/tree.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
using support::testing::ScopedEnv;
using support::testing::Tree;
using zvaudit::store::audit_session_id_from_dir;
using zvaudit::store::session_dir;
using zvaudit::store::session_root;
using zvaudit_test::mode_of;
using zvaudit_test::read_text;

using Env = std::optional<std::string>;

TEST(Store, AuditRootFromTheEnvironment) {
  // COMPANY_HOME gets "zvaudit/sessions" appended directly, while HOME gets ".company" in between:
  // "/srv/c" leads to "/srv/c/zvaudit/sessions/X", "/home/u" to
  // "/home/u/.company/zvaudit/sessions/X". A nullopt stands for a variable that is not set, which
  // differs from one set to "".
  const std::tuple<Env, Env, std::string> cases[] = {
      {std::nullopt, "/home/u", "/home/u/.company/zvaudit/sessions/X"},
      {"/srv/c", "/home/u", "/srv/c/zvaudit/sessions/X"},
      {"/srv/c", std::nullopt, "/srv/c/zvaudit/sessions/X"},
      // Presence decides: an empty COMPANY_HOME is the relative root, HOME is not looked at.
      {"", "/home/u", "zvaudit/sessions/X"},
      {std::nullopt, "", ".company/zvaudit/sessions/X"},
  };
  for (const auto& [company, home, want] : cases) {
    ScopedEnv env;
    env.set("COMPANY_HOME", company).set("HOME", home);
    auto dir = session_dir("X");
    ASSERT_TRUE(dir) << want;
    // Compared as text, because path equality works by components and would let "a//b" pass for
    // "a/b".
    EXPECT_EQ(dir->native(), want);
  }
  ScopedEnv env;
  env.set("COMPANY_HOME", std::nullopt).set("HOME", std::nullopt);
  auto root = session_root();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "HOME or COMPANY_HOME is required");
  EXPECT_EQ(session_dir("X").error().message(), "HOME or COMPANY_HOME is required");
}

// An id that would not stay one folder below "sessions" never becomes a path, even with no
// audit root at all.
TEST(Store, SessionIdsThatAreNoFolderNameAreRefused) {
  // With no root to be had, receiving the id message instead of "HOME or COMPANY_HOME is required"
  // shows that the id is checked before the root.
  ScopedEnv env;
  env.set("COMPANY_HOME", std::nullopt).set("HOME", std::nullopt);
  // The last id needs its explicit length of 3: built from the literal alone it would end at the
  // NUL and become "a", a valid id.
  const std::string cases[] = {
      "", ".", "..", "-rf", "--version", "a/b", "/etc", "../x", std::string("a\0b", 3)};
  for (const std::string& id : cases) {
    auto dir = session_dir(id);
    ASSERT_FALSE(dir) << testing::PrintToString(id);
    std::string shown = id;
    EXPECT_EQ(dir.error().message(), "invalid audit session id: " + shown);
  }
  env.set("COMPANY_HOME", "/srv/c");
  // Near misses that must stay allowed: three dots, a dash that is not in front, a trailing dot.
  for (std::string_view id : {"...", "a-b", "x.", "0189d4c2-7b1e-7cde-9a12-3456789abcde"}) {
    auto dir = session_dir(id);
    ASSERT_TRUE(dir) << id;
    EXPECT_EQ(dir->filename(), id);
  }
}

TEST(Store, SessionIdFromFolder) {
  // The id is the last real component, so a trailing "/" or "/." is passed over. A plain
  // filename() would give "" for "sessions/X/" and "." for "a/X/.".
  const std::pair<std::string, std::string> ok[] = {
      {"/srv/c/zvaudit/sessions/X", "X"},
      {"sessions/X/", "X"},
      {"X", "X"},
      {"a/X/.", "X"},
      {"./X", "X"},
  };
  for (const auto& [dir, want] : ok) {
    auto id = audit_session_id_from_dir(dir);
    ASSERT_TRUE(id) << dir;
    EXPECT_EQ(*id, want);
  }
  // None of the first four ends in a name of its own. In the last one the byte 0xff is not UTF-8,
  // so the refusal shows it as U+FFFD, whose encoding is ef bf bd.
  const std::pair<std::string, std::string> bad[] = {
      {"/", "invalid session dir: /"},
      {"a/..", "invalid session dir: a/.."},
      {"", "invalid session dir: "},
      {".", "invalid session dir: ."},
      {"s/\xff", "invalid session dir: s/\xef\xbf\xbd"},
  };
  for (const auto& [dir, want] : bad) {
    auto id = audit_session_id_from_dir(dir);
    ASSERT_FALSE(id) << dir;
    EXPECT_EQ(id.error().message(), want);
  }
}

TEST(Store, UuidVersion7Layout) {
  // These bytes fill all that follows the time: 0xff 0xee become "7fee", 0xff 0x11 become "bf11",
  // and the other six are printed unchanged as the last group.
  const std::array<std::uint8_t, 10> random = {0xff, 0xee, 0xff, 0x11, 0x22,
                                               0x33, 0x44, 0x55, 0x66, 0x77};
  // 0x0189d4c27b1e ms; version nibble 7 over 0xf, variant bits 10 over 0xff.
  EXPECT_EQ(zvaudit::store::format_uuid_v7(0x0189d4c27b1eull, random),
            "0189d4c2-7b1e-7fee-bf11-223344556677");
  // Only the low 48 bits of the time count: the 0xffff on top is dropped and 1 remains, giving
  // "00000000-0001". With zero random bytes the "7" and "8" can only come from the version and
  // variant bits.
  EXPECT_EQ(zvaudit::store::format_uuid_v7(0xffff000000000001ull, {}),
            "00000000-0001-7000-8000-000000000000");
}

TEST(Store, NewSessionIdsAreTimeOrderedVersion7) {
  const auto before = support::time::now();
  auto a = zvaudit::store::new_session_id();
  auto b = zvaudit::store::new_session_id();
  const auto after = support::time::now();
  ASSERT_TRUE(a && b);
  // Both ids may fall into the same millisecond, so the time alone cannot be relied on to tell
  // them apart.
  EXPECT_NE(*a, *b);
  static const std::regex kForm(
      "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(*a, kForm)) << *a;
  // The time is the first twelve hex digits: eight before the dash at index 8 and four after it.
  const std::uint64_t ms = std::stoull(a->substr(0, 8) + a->substr(9, 4), nullptr, 16);
  // Cuts to whole milliseconds like the id itself, so an id made in the same millisecond as
  // `before` or `after` still lies within the bounds.
  const auto millis = [](support::time::Instant t) {
    return static_cast<std::uint64_t>(t.seconds) * 1000 + t.nanos / 1000000;
  };
  EXPECT_GE(ms, millis(before));
  EXPECT_LE(ms, millis(after));
}

TEST(Store, CreateSessionLaysOutTheFolder) {
  Tree tree;
  // The two parent folders do not exist yet, so create_session has to make them as well.
  const fs::path dir = tree.root / "zvaudit" / "sessions" / "S1";
  auto writer = zvaudit::store::create_session(dir, "S1");
  ASSERT_TRUE(writer) << writer.error().message();
  EXPECT_EQ(writer->session_dir(), dir);
  EXPECT_EQ(writer->events_path(), dir / "events.jsonl");
  // No event has been written, so the writer stands at the start of the chain, with a hash of 64
  // zeros for the first record to link to.
  EXPECT_EQ(writer->seq(), 0u);
  EXPECT_EQ(writer->prev_hash(), std::string(64, '0'));

  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "sidecars"), 0700u);
  EXPECT_EQ(mode_of(dir / "events.jsonl"), 0600u);
  EXPECT_EQ(mode_of(dir / "manifest.json"), 0600u);
  EXPECT_EQ(read_text(dir / "events.jsonl"), "");

  const std::string manifest = read_text(dir / "manifest.json");
  std::smatch m;
  // The creation time is the one value the test cannot foresee. It is taken out of the text,
  // checked for its form, and put back into the expected document, so that everything else
  // compares byte for byte, key order and final newline included.
  ASSERT_TRUE(std::regex_search(manifest, m, std::regex("\"created_at\": \"([^\"]*)\"")));
  EXPECT_TRUE(
      std::regex_match(m[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(manifest,
            "{\n"
            "  \"schema_version\": \"audit.phase0.v1\",\n"
            "  \"audit_session_id\": \"S1\",\n"
            "  \"created_at\": \"" +
                m[1].str() +
                "\",\n"
                "  \"session_dir\": \"" +
                dir.string() +
                "\",\n"
                "  \"events_path\": \"" +
                (dir / "events.jsonl").string() +
                "\"\n"
                "}\n");
}

TEST(Store, ExistingLogIsNeverReused) {
  Tree tree;
  const fs::path dir = tree.root / "S1";
  ASSERT_TRUE(zvaudit::store::create_session(dir, "S1"));
  // Gives the log contents of its own, so that a second create_session that emptied or replaced
  // the file would show in the last check.
  tree.file("S1/events.jsonl", "kept\n");
  auto again = zvaudit::store::create_session(dir, "S1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "io error: File exists");
  EXPECT_EQ(read_text(dir / "events.jsonl"), "kept\n");
}

}  // namespace
