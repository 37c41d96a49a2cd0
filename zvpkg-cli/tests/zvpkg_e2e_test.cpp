// The zvpkg program run as a user runs it: start-up, command line, the error report and exit
// statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing/run_program.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

using support::testing::Ran;
using support::testing::RunOptions;

// ZV_BIN_DIR is joined to "/zvpkg" as adjacent string literals, so the build has to define it as a
// quoted string. The result keeps status, out and err apart, which lets each test check both
// streams.
Ran run_zvpkg(const std::vector<std::string>& args, RunOptions options = {}) {
  return support::testing::run_program(ZV_BIN_DIR "/zvpkg", args, options);
}

TEST(Zvpkg, NoArgumentsShowTheRootHelpOnStandardErrorWithStatusTwo) {
  Ran help = run_zvpkg({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Zorvane Package Asset Governance CLI\nUsage: zvpkg"))
      << help.out;
  // The expected text comes from the --help run above, so its wording may change as long as both
  // runs print the same help.
  Ran ran = run_zvpkg({});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, help.out);
}

TEST(Zvpkg, VersionAndUsageErrors) {
  for (const char* flag : {"-V", "--version"}) {
    Ran ran = run_zvpkg({flag});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "zvpkg 0.1.0\n");
    EXPECT_EQ(ran.err, "");
  }
  // A flag given twice is a usage error with status 2, distinct from the status 1 of a command
  // that ran and failed.
  Ran ran = run_zvpkg({"apply", "--yes", "--yes"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("error: ")) << ran.err;
}

TEST(Zvpkg, AFailedCommandPrintsOneErrorLineAndExitsOne) {
  support::testing::TempDir dir("zvpkg-e2e");
  // Also for an archive path that is not UTF-8: the command, not the parser, judges it.
  for (const std::string& file : {(dir.path / "missing.zvpkg").string(), std::string("\xff")}) {
    Ran ran = run_zvpkg({"test", file}, {.cwd = dir.path});
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with("error: ")) << ran.err;
    // The first newline has to be the last byte, which means exactly one line. On empty text both
    // sides would be npos, so it is the prefix check above that rules out silence.
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
    EXPECT_EQ(ran.err.find("hint: "), std::string::npos) << ran.err;
  }
}

TEST(Zvpkg, PushAndPullStopAtThePreviewGate) {
  const std::string hint = "hint: Set ZORVANE_PREVIEW=1 to enable preview features\n";
  // Neither an absent value nor "0" may open the gate.
  for (const auto& preview : {std::optional<std::string>(), std::optional<std::string>("0")}) {
    RunOptions options{.env = {{"ZORVANE_PREVIEW", preview}, {"RIDEVAZ_API_TOKEN", "t"}}};
    Ran push = run_zvpkg({"push", "missing.zvpkg"}, options);
    EXPECT_EQ(push.status, 1);
    EXPECT_EQ(push.out, "");
    EXPECT_EQ(push.err, hint + "error: 'push' is not yet available (preview feature)\n");
    // Neither argument is usable, yet the exact text expected names only the preview feature: the
    // gate has to answer before the argument is judged.
    Ran pull = run_zvpkg({"pull", "not a reference"}, options);
    EXPECT_EQ(pull.status, 1);
    EXPECT_EQ(pull.out, "");
    EXPECT_EQ(pull.err, hint + "error: 'pull' is not yet available (preview feature)\n");
  }
}

// A stack limit too large for any thread's stack makes the runtime's workers fail to start.
TEST(Zvpkg, ARuntimeThatCannotStartEndsWithStatus101) {
  // Three billion still fits an unsigned 32-bit size, whose maximum is 4,294,967,295; the larger
  // figure would not.
  const std::uint64_t huge = sizeof(void*) == 4 ? 3'000'000'000ULL : 1'000'000'000'000ULL;
  Ran ran = run_zvpkg({"--version"}, {.stack_limit = huge});
  if (ran.status == 0) GTEST_SKIP() << "this system grants a stack of " << huge << " bytes";
  EXPECT_EQ(ran.status, 101);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("Failed building the Runtime: ")) << ran.err;
  // The compared string is the prefix plus a newline, so a longer message proves that a reason
  // stands between them.
  EXPECT_GT(ran.err.size(), std::string("Failed building the Runtime: \n").size()) << ran.err;
  EXPECT_TRUE(ran.err.ends_with("\n"));
}

}  // namespace
