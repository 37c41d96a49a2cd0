// The zvpkg program run as a user runs it: start-up, command line, the error report and exit
// statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testing/run_program.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

using support::testing::Ran;
using support::testing::RunOptions;

// Takes the whole command line after the program name, so a test can also leave out the
// subcommand.
Ran run_zvpkg(const std::vector<std::string>& args, RunOptions options = {}) {
  return support::testing::run_program(ZV_BIN_DIR "/zvpkg", args, options);
}

TEST(Zvpkg, NoArgumentsShowTheRootHelpOnStandardErrorWithStatusTwo) {
  // The help text of this run is the reference for the next one: without arguments the same bytes
  // go to standard error, and the status says usage error.
  Ran help = run_zvpkg({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Zorvane Package Asset Governance CLI\nUsage: zvpkg"))
      << help.out;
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
  Ran ran = run_zvpkg({"apply", "--yes", "--yes"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("error: ")) << ran.err;
}

// A flag takes no value, in every program of the tool set: "--yes=false" must not ask and
// "--yes=true" must not run; the help and version flags given a value are no request either.
TEST(Zvpkg, AFlagGivenAValueIsAUsageErrorInEveryProgram) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string err;  // the start of standard error
  };
  // Whatever follows "=" is a value, even nothing: "--yes=" is refused with ''. Where the flag
  // belongs to a subcommand, the usage line names that subcommand. w.toml does not exist, yet the
  // message is about the flag, so the command line is judged before the file is looked for.
  const Case cases[] = {
      {"zvpkg",
       {"apply", "--yes=true"},
       "error: unexpected value 'true' for '--yes': it takes "
       "no value\n\nUsage: zvpkg apply"},
      {"zvpkg",
       {"apply", "--world", "w.toml", "--yes=false"},
       "error: unexpected value 'false' for '--yes': it takes no value\n\nUsage: zvpkg apply"},
      {"zvpkg", {"apply", "--yes="}, "error: unexpected value '' for '--yes'"},
      {"zvpkg", {"--version=1"}, "error: unexpected value '1' for '--version'"},
      {"zvpkg", {"-V=1"}, "error: unexpected value '1' for '-V'"},
      {"zvpkg", {"--help=x"}, "error: unexpected value 'x' for '--help'"},
      {"zvpkg",
       {"show", "a.b.c", "-h=x"},
       "error: unexpected value 'x' for '-h': it takes no value\n\nUsage: zvpkg show"},
      {"zvsdk", {"--help=x"}, "error: unexpected value 'x' for '--help'"},
      {"zvsdk", {"check", "--help="}, "error: unexpected value '' for '--help'"},
      {"zvaudit", {"-V=1"}, "error: unexpected value '1' for '-V'"},
      {"zvaudit", {"--version=yes"}, "error: unexpected value 'yes' for '--version'"},
      {"zvaudit",
       {"run", "--help=1", "prog"},
       "error: unexpected value '1' for '--help': it takes no value\n\nUsage: zvaudit run"},
  };
  // This directory is both the working directory and HOME, so files that a command leaves in
  // either place show up in it.
  support::testing::TempDir dir("zvpkg-flags");
  for (const Case& c : cases) {
    Ran ran =
        support::testing::run_program(std::string(ZV_BIN_DIR "/") + c.program, c.args,
                                      RunOptions{.cwd = dir.path,
                                                 .env = {{"HOME", dir.path.string()},
                                                         {"ZVPKG_WORLD_PATH", std::nullopt},
                                                         {"ZORVANE_PACKAGE_DIR", std::nullopt}}});
    EXPECT_EQ(ran.status, 2) << c.program << " " << c.args.back() << ": " << ran.err;
    EXPECT_EQ(ran.out, "") << c.program << " " << c.args.back();
    EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
  }
  // One check after the loop covers the runs of all the cases. It stands before the next run,
  // which is given a path in this directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "nothing ran";

  // An option with a value takes it after "=" as before: --version of show is one.
  Ran show = run_zvpkg(
      {"show", "a.b.c", "--version=1.0", "--inventory", (dir.path / "inventory.json").string()});
  // Status 1 and not 2: the parser took "1.0" as a value and show itself ran. The inventory file
  // does not exist, which ends as a package not found and not as a read error.
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.err, "error: package not found: a.b.c\n");
}

TEST(Zvpkg, AFailedCommandPrintsOneErrorLineAndExitsOne) {
  support::testing::TempDir dir("zvpkg-e2e");
  // Also for an archive path that is not UTF-8: the command, not the parser, judges it.
  for (const std::string& file : {(dir.path / "missing.zvpkg").string(), std::string("\xff")}) {
    Ran ran = run_zvpkg({"test", file}, {.cwd = dir.path});
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with("error: ")) << ran.err;
    // The first line break is the last character, so there is exactly one line. For empty text
    // both sides would be npos and equal; the check for "error: " above rules that out.
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
    EXPECT_EQ(ran.err.find("hint: "), std::string::npos) << ran.err;
  }
}

TEST(Zvpkg, PushAndPullStopAtThePreviewGate) {
  const std::string hint = "hint: Set ZORVANE_PREVIEW=1 to enable preview features\n";
  // Unset and "0" both leave the gate closed.
  for (const auto& preview : {std::optional<std::string>(), std::optional<std::string>("0")}) {
    RunOptions options{.env = {{"ZORVANE_PREVIEW", preview}, {"RIDEVAZ_API_TOKEN", "t"}}};
    // The file does not exist, and the reference below is malformed, yet both messages are the
    // gate's: it stops the command before the argument is judged.
    Ran push = run_zvpkg({"push", "missing.zvpkg"}, options);
    EXPECT_EQ(push.status, 1);
    EXPECT_EQ(push.out, "");
    EXPECT_EQ(push.err, hint + "error: 'push' is not yet available (preview feature)\n");
    Ran pull = run_zvpkg({"pull", "not a reference"}, options);
    EXPECT_EQ(pull.status, 1);
    EXPECT_EQ(pull.out, "");
    EXPECT_EQ(pull.err, hint + "error: 'pull' is not yet available (preview feature)\n");
  }
}

// A stack limit too large for any thread's stack makes the runtime's workers fail to start.
TEST(Zvpkg, ARuntimeThatCannotStartEndsWithStatus101) {
  // With 4-byte pointers the limit has to fit 32 bits: 3,000,000,000 is below 4,294,967,296, while
  // 1,000,000,000,000 is not.
  const std::uint64_t huge = sizeof(void*) == 4 ? 3'000'000'000ULL : 1'000'000'000'000ULL;
  // Even --version fails here, so the runtime starts before the command line is answered.
  Ran ran = run_zvpkg({"--version"}, {.stack_limit = huge});
  if (ran.status == 0) GTEST_SKIP() << "this system grants a stack of " << huge << " bytes";
  EXPECT_EQ(ran.status, 101);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("Failed building the Runtime: ")) << ran.err;
  // Longer than the prefix with its line break, so some reason stands between them.
  EXPECT_GT(ran.err.size(), std::string("Failed building the Runtime: \n").size()) << ran.err;
  EXPECT_TRUE(ran.err.ends_with("\n"));
}

}  // namespace
