// The command line of zvpkg, parsed in process: what each command line becomes, and how usage
// errors, help and version end the run.
#include "zvpkg-cli/cli.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace zvpkg::cmd::package;
using Args = std::vector<std::string>;

// Drives zvpkg::Cli::parse in process, with string streams in place of the terminal, and pins what
// comes back. The helper parse() flattens the result into one Parsed: either cli holds a command,
// or status holds the exit code, and out and err hold the text written in both cases. The tests
// run tables of command lines through it and use label() to name the row that failed. Together
// they tell apart a parsed command, a usage error (status 2, on err), and requested help or
// version (status 0, on out).
struct Parsed {
  std::optional<zvpkg::Cli> cli;
  // Stays 0 when cli is set, so a 0 means that help or version ended the run only if cli is empty.
  int status = 0;  // when parsing ended the run
  std::string out;
  std::string err;
};

// The parser reports through the two streams and its return value and does not exit the process,
// which is what lets a whole table of failing command lines run in one test.
Parsed parse(const Args& args) {
  std::ostringstream out, err;
  auto cli = zvpkg::Cli::parse(args, out, err);
  // The texts are taken after Cli::parse has returned, so they hold everything it wrote. The
  // unnamed members keep their defaults: no cli, and status 0.
  Parsed parsed{.out = out.str(), .err = err.str()};
  if (cli) {
    parsed.cli = std::move(*cli);
  } else {
    parsed.status = cli.error();
  }
  return parsed;
}

// Puts each argument in brackets, so that an empty one stays visible: {"test", ""} is shown as
// [test][].
std::string label(const Args& args) {
  std::string text;
  for (const auto& arg : args) text += "[" + arg + "]";
  return text;
}

// Comparing whole command variants checks which subcommand was chosen as well as its arguments.
TEST(ZvpkgCommandLine, EachCommandLineBecomesItsArguments) {
  struct Case {
    Args args;
    PackageCommand expected;
  };
  // A field not named in an expected value keeps its default, so a row also checks that an option
  // left out stays unset. Repeated options gather in command line order even with others between
  // them: --capability a --version 1 --capability b gives {"a", "b"}.
  const std::vector<Case> cases = {
      {{"plan"}, PlanArgs{}},
      // An empty value is present, after "=" as well as on its own.
      {{"plan", "--world", "w.toml", "--store-dir=s", "--inventory", "", "--admission="},
       PlanArgs{.world = "w.toml", .store_dir = "s", .inventory = "", .admission = ""}},
      {{"apply"}, ApplyArgs{}},
      {{"apply", "--yes", "--world", "w"}, ApplyArgs{.world = "w", .yes = true}},
      {{"render-nixos-handoff", "--output", "h.nix", "--inventory", "i.json"},
       RenderNixosHandoffArgs{.inventory = "i.json", .output = "h.nix"}},
      {{"list", "--state", "frozen"}, PkgListArgs{.state = "frozen"}},  // judged by list
      {{"show", "ob.ai.module.x"}, ShowArgs{.package_id = "ob.ai.module.x"}},
      {{"show", "--version", "1.0", "ob.ai.module.x", "--admission", "a.json"},
       ShowArgs{.package_id = "ob.ai.module.x", .version = "1.0", .admission = "a.json"}},
      {{"test", "a.zvpkg"}, TestArgs{.file = "a.zvpkg"}},
      {{"test", "a.zvpkg", "--contract", "c.json"}, TestArgs{"a.zvpkg", "c.json"}},
      // Paths may be any bytes.
      {{"test", "\xff.zvpkg", "--contract=\xc0\xaf"}, TestArgs{"\xff.zvpkg", "\xc0\xaf"}},
      {{"register", "missing.zvpkg", "--store-dir", "st"},
       RegisterArgs{.file = "missing.zvpkg", .store_dir = "st"}},
      {{"certify", "ob.ai.module.x", "--version", "1", "--policy-basis", "p", "--reason", ""},
       CertifyArgs{.package_id = "ob.ai.module.x", .version = "1", .policy_basis = "p"}},
      {{"authorize", "x", "--version", "1"}, AuthorizeArgs{.package_id = "x", .version = "1"}},
      {{"authorize", "x", "--capability", "a", "--version", "1", "--capability", "b",
        "--resource-profile", "small"},
       AuthorizeArgs{.package_id = "x",
                     .version = "1",
                     .resource_profile = "small",
                     .capabilities = {"a", "b"}}},
      {{"push", "p.zvpkg", "--package-id", "ob.ai.agent.y", "--version", "0.1.0", "--kind", "tool",
        "--capability", "urn:c", "--source-revision", "abc123"},
       PushArgs{.file = "p.zvpkg",
                .package_id = "ob.ai.agent.y",
                .version = "0.1.0",
                .kind = "tool",
                .capabilities = {"urn:c"},
                .source_revision = "abc123"}},
      {{"push", "\xfe"}, PushArgs{.file = "\xfe"}},
      {{"pull", "x@1"}, PullArgs{.package_ref = "x@1"}},
      {{"pull", "x@1", "--output", "\xff/dir"}, PullArgs{"x@1", "\xff/dir"}},
  };
  for (const auto& c : cases) {
    Parsed parsed = parse(c.args);
    // ASSERT rather than EXPECT, because the next check dereferences cli. The parser's own error
    // text is added to the failure message.
    ASSERT_TRUE(parsed.cli) << label(c.args) << parsed.err;
    EXPECT_EQ(parsed.cli->command, c.expected) << label(c.args);
    // Joining the two texts checks in one step that a successful parse prints nothing on either
    // stream.
    EXPECT_EQ(parsed.out + parsed.err, "") << label(c.args);
  }
  // Paths are kept byte for byte, not only as equal paths.
  Parsed parsed = parse({"test", "a//b/./c.zvpkg"});
  ASSERT_TRUE(parsed.cli);
  // std::filesystem compares paths element by element, so a//b equals a/b and the table above
  // could not notice a collapsed separator. native() gives the stored string, where the double
  // slash must still be there.
  EXPECT_EQ(std::get<TestArgs>(parsed.cli->command).file.native(), "a//b/./c.zvpkg");
}

TEST(ZvpkgCommandLine, UsageErrorsExitTwoWithTheUsageLine) {
  // A missing option and an empty one differ: certify without --reason is refused here, while
  // --reason "" is accepted in the table above. Paths and texts differ too: the bytes \xc0\xaf
  // pass as the --contract path of test but are refused as the --inventory of plan.
  const std::vector<Args> cases = {
      {"nope"},
      {"--world", "w.toml"},  // no subcommand, but arguments
      {"plan", "--unknown"},
      {"plan", "--world", "a", "--world", "b"},
      {"plan", "--yes"},  // apply only
      {"apply", "--yes", "--yes"},
      {"list", "--state"},  // no value
      {"show"},
      {"show", "x", "--version"},
      {"show", "x", "y"},
      {"certify", "x", "--version", "1", "--policy-basis", "p"},
      {"certify", "x", "--policy-basis", "p", "--reason", "r"},
      {"certify", "--version", "1", "--policy-basis", "p", "--reason", "r"},
      {"authorize", "x"},
      {"authorize", "x", "--version", "1", "--capability"},
      {"test"},
      {"register"},
      {"push"},
      {"pull"},
      // Paths must not be empty.
      {"test", ""},
      {"test", "a", "--contract", ""},
      {"test", "a", "--contract="},
      {"register", ""},
      {"pull", "x@1", "--output="},
      // Texts must be UTF-8.
      {"show", "\xff"},
      {"plan", "--inventory", "\xc0\xaf"},
      {"authorize", "x", "--version", "1", "--capability", "\xed\xa0\x80"},
      {"pull", "\xff@1"},
      // After a subcommand, --version is never the root's version flag.
      {"plan", "--version"},
      {"plan", "-V"},
      {"help", "nope"},
  };
  // The checks in this loop are all EXPECT, since none of them dereferences cli. A bad row
  // therefore reports each thing that is wrong with it, and the later rows still run.
  for (const auto& args : cases) {
    Parsed parsed = parse(args);
    EXPECT_FALSE(parsed.cli) << label(args);
    EXPECT_EQ(parsed.status, 2) << label(args);
    EXPECT_EQ(parsed.out, "") << label(args);
    // Only the prefix and the presence of a usage line are pinned, so the wording between them may
    // change without touching this test.
    EXPECT_TRUE(parsed.err.starts_with("error: ")) << label(args) << parsed.err;
    EXPECT_NE(parsed.err.find("Usage: zvpkg"), std::string::npos) << label(args) << parsed.err;
  }
}

// The root help, as the parser lays it out.
const std::string kRootHelp = R"(Zorvane Package Asset Governance CLI
Usage: zvpkg [OPTIONS] SUBCOMMAND

Options:
  -h,--help                   Print this help message and exit
  -V,--version                Print version

Subcommands:
  plan                        Show what would change to reach desired state
  apply                       Apply changes to reach desired state
  render-nixos-handoff        Render the current authorized asset handoff as a Nix expression
  list                        List governed package assets (optionally filtered by state)
  show                        Show details of a governed package asset
  test                        Validate a .zvpkg artifact without executing it
  register                    Validate and register a .zvpkg artifact into local package inventory
  certify                     Record package-side certification for a registered package
  authorize                   Record package-side authorization readiness for a certified package
  push                        Publish a .zvpkg artifact to the Ridevaz API
  pull                        Download a .zvpkg artifact from the Ridevaz API
  help                        Print this message or the help of the given subcommand(s)

)";

// The text is the same as for --help; only the stream and the status differ. A script that calls
// zvpkg with no arguments gets a failure and a clean standard output.
TEST(ZvpkgCommandLine, NoArgumentsShowTheRootHelpOnStandardErrorWithStatusTwo) {
  Parsed parsed = parse({});
  EXPECT_EQ(parsed.status, 2);
  EXPECT_EQ(parsed.out, "");
  EXPECT_EQ(parsed.err, kRootHelp);
}

TEST(ZvpkgCommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  // Compared as a whole, column padding and the closing blank line included, so a changed option
  // or description of push must be changed here too. An option name too long for its column moves
  // its description to the next line, as --capability shows.
  const std::string push_help = R"(Publish a .zvpkg artifact to the Ridevaz API
Usage: zvpkg push [OPTIONS] FILE

Positionals:
  FILE REQUIRED               Path to the .zvpkg file to publish

Options:
  -h,--help                   Print this help message and exit
  --package-id PACKAGE_ID     Package ID (e.g. ob.ai.module.moonlatch). Auto-read from package.json if omitted
  --version VERSION           Version (e.g. 0.1.0). Auto-read from package.json if omitted
  --kind KIND                 Package kind (semantic-module|agent|agent-blueprint|tool|workflow). Auto-read from package.json if omitted
  --capability CAPABILITIES ...
                              Capability URN — may be repeated
  --source-revision SOURCE_REVISION
                              Git short SHA of the source commit (optional)

)";
  struct Case {
    Args args;
    std::string out;
  };
  // Help wins over a missing argument: push --help gives status 0, although push alone is a usage
  // error for want of FILE. It also wins when valid arguments come before it, as in push f.zvpkg
  // --kind x --help.
  const std::vector<Case> cases = {
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"push", "--help"}, push_help},
      {{"push", "-h"}, push_help},
      {{"help", "push"}, push_help},
      {{"push", "f.zvpkg", "--kind", "x", "--help"}, push_help},
      {{"-V"}, "zvpkg 0.1.0\n"},
      {{"--version"}, "zvpkg 0.1.0\n"},
  };
  for (const auto& c : cases) {
    Parsed parsed = parse(c.args);
    // There is no command even though the status is 0, so a caller has to look at cli, not at the
    // status, to know whether there is work to do.
    EXPECT_FALSE(parsed.cli) << label(c.args);
    EXPECT_EQ(parsed.status, 0) << label(c.args);
    EXPECT_EQ(parsed.out, c.out) << label(c.args);
    EXPECT_EQ(parsed.err, "") << label(c.args);
  }
  // The admission option reads as a certification registry where certify and authorize use it.
  for (const char* command : {"certify", "authorize"}) {
    Parsed parsed = parse({command, "--help"});
    // The run of spaces is part of the text searched for, so this pins the column of the
    // description as well as its wording.
    EXPECT_NE(
        parsed.out.find("--admission ADMISSION       Custom certification registry file path"),
        std::string::npos)
        << parsed.out;
  }
  // The counterpart of the loop above: for list the same option is described as an admission
  // registry, so the description cannot be one text shared by all the commands.
  Parsed parsed = parse({"list", "--help"});
  EXPECT_NE(parsed.out.find("--admission ADMISSION       Custom admission registry file path"),
            std::string::npos)
      << parsed.out;
}

}  // namespace
