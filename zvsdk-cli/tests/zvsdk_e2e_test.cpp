// The zvsdk program run as a user runs it: command line, result lines, failure lines, statuses
// and the files it writes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "run_zvsdk.hpp"
#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"
#include "zvsdk-cli/flows.hpp"
#include "zvsdk-manifest/lower.hpp"
#include "zvsdk-package/archive.hpp"
#include "zvsdk-package/build/builders.hpp"

namespace {

namespace fs = std::filesystem;
using zvsdk_test::Ran;
using zvsdk_test::run_zvsdk;
using zvsdk_test::slurp;

// Kept as a string rather than a filesystem path, because the expected failure lines are built by
// concatenation and must repeat, byte for byte, the path given on the command line.
const std::string kData = ZV_TEST_DATA;
// These constants are initialised in the order they are declared, so kData must stay above the two
// that are built from it.
const std::string kPlain = kData + "/modules/plain";
const std::string kAgent = kData + "/agents/agent.toml";

// Gives the manifest itself, e.g. "plain" becomes <data>/modules/plain/semantic-module.toml. Tests
// of check and export-admission-bundle pass this file, while tests of pack mostly pass the
// directory around it.
std::string module_file(const std::string& name) {
  return kData + "/modules/" + name + "/semantic-module.toml";
}

// gtest builds a new fixture object for each test, so each test starts with its own temporary
// directory. Tests that end with empty_dir() rely on every output path coming from out(); a file
// written elsewhere would go unseen.
class Zvsdk : public ::testing::Test {
 protected:
  // Only composes the path and creates nothing. The text returned is also what the result and
  // failure lines are expected to echo.
  std::string out(const std::string& name) const { return (dir_ / name).string(); }
  bool empty_dir() const { return fs::is_empty(dir_); }

  support::testing::TempDir temp_{"zvsdk-e2e"};
  // Must stay below temp_: members are initialised in declaration order, and this one reads
  // temp_.path.
  const fs::path dir_ = temp_.path;
};

// Demands the exact failure line and nothing on standard output. The newline is added here, so
// callers pass the line without one, unlike the case tables below, whose line_start values carry
// it themselves. Each check prints the line because a failure is reported at this helper and not
// at its caller.
void expect_failure(const Ran& ran, const std::string& line) {
  EXPECT_EQ(ran.status, 1) << line;
  EXPECT_EQ(ran.out, "") << line;
  EXPECT_EQ(ran.err, line + "\n");
}

// ---- command line ----------------------------------------------------------------------------

TEST_F(Zvsdk, NoArgumentsShowsTheHelpOnStandardErrorWithStatusTwo) {
  Ran ran = run_zvsdk({});
  // Status 2 is for a command line that cannot be used; status 1 is for a well-formed command
  // whose work fails.
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("Usage: zvsdk")) << ran.err;
  // The subcommands are listed in declaration order, the parser's help last.
  std::size_t at = 0;
  // Each search starts just past the previous hit, so a subcommand listed too early is not found
  // and the order is tested along with the presence. The newline and two spaces in front tie the
  // word to the start of a list entry, so the same word inside a description does not count.
  for (const char* word : {"check", "new", "export-admission-bundle", "export-wit", "pack",
                           "inspect", "verify", "help"}) {
    std::size_t found = ran.err.find(std::string("\n  ") + word, at);
    // Has to end the test: npos + 1 wraps to 0, and the next search would start again from the top
    // and lose the order check.
    ASSERT_NE(found, std::string::npos) << word << " in\n" << ran.err;
    at = found + 1;
  }
}

TEST_F(Zvsdk, HelpPrintsOnStandardOutput) {
  // This text is the reference for the -h and help forms below. It is asserted first because two
  // empty outputs would also compare equal.
  std::string root = run_zvsdk({"--help"}).out;
  ASSERT_TRUE(root.starts_with("Usage: zvsdk")) << root;
  EXPECT_EQ(run_zvsdk({"-h"}).out, root);
  Ran help = run_zvsdk({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, root);

  // Help wins over the check for required options: pack without --output is otherwise a usage
  // error, yet this run succeeds.
  Ran pack_help = run_zvsdk({"pack", "--help"});
  EXPECT_EQ(pack_help.status, 0);
  EXPECT_EQ(pack_help.err, "");
  EXPECT_TRUE(pack_help.out.starts_with("Usage: zvsdk pack")) << pack_help.out;
  EXPECT_EQ(run_zvsdk({"help", "pack"}).out, pack_help.out);
  for (const char* shown : {"--module MODULE", "--agent AGENT", "--output OUTPUT"}) {
    EXPECT_NE(pack_help.out.find(shown), std::string::npos) << shown;
  }

  std::string new_help = run_zvsdk({"new", "-h"}).out;
  // The choices and the default are both part of the option's help entry, so a change to either
  // must be repeated here.
  EXPECT_NE(new_help.find("--module-kind MODULE_KIND:{work,control,substrate}=work"),
            std::string::npos)
      << new_help;
  EXPECT_NE(new_help.find("Semantic module kind: work, control, or substrate (default: work)"),
            std::string::npos);
  EXPECT_NE(run_zvsdk({"inspect", "--help"}).out.find("PATH"), std::string::npos);
  EXPECT_NE(run_zvsdk({"verify", "--help"}).out.find("Path to a .zvpkg archive"),
            std::string::npos);
}

TEST_F(Zvsdk, UsageErrorsExitTwoAndTouchNoFile) {
  const std::string a = out("a.zvpkg");
  // Each row breaks one rule of the command line: unknown options or subcommands, a required
  // option left out, a single-value option given twice, a stray or surplus operand, and a module
  // kind that must match in full and in lower case ("Work" and "sub" both fail). The last row
  // holds the lone byte 0xE9, which is not valid UTF-8. Several pack rows name a real module and a
  // usable output, so a parser that let them through could leave an archive behind.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"-V"},
      {"build"},
      {"check", "--agent", kAgent},
      {"check", "--module", module_file("plain")},
      {"check", "--module", module_file("plain"), "--agent", kAgent, "--agent", kAgent},
      {"pack", "--module", kPlain},
      {"pack", "--module", kPlain, "--output", a, "--output", a},
      {"pack", "--module", kPlain, kPlain, "--output", a},
      {"pack", "--module", kPlain, "--output", a, "--force"},
      {"new", "--name", "n", "--module-id", "m", "--output", out("p"), "--module-kind", "Work"},
      {"new", "--name", "n", "--module-id", "m", "--output", out("p"), "--module-kind", "sub"},
      {"inspect"},
      {"verify", a, a},
      {"pack", "--module", "caf\xe9", "--output", a},
  };
  for (const auto& args : cases) {
    Ran ran = run_zvsdk(args);
    std::string shown = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(ran.status, 2) << shown;
    EXPECT_EQ(ran.out, "") << shown;
    // Searched for anywhere in the text, so the error message may stand before the usage.
    EXPECT_NE(ran.err.find("Usage: zvsdk"), std::string::npos) << shown << "\n" << ran.err;
  }
  // One check after the loop is enough, since nothing in it cleans the directory: a file left by
  // any row would still be here.
  EXPECT_TRUE(empty_dir());
}

// The shell is needed only for the redirection. The program path arrives as $0 and its arguments
// as "$@", which keeps them intact, and exec replaces the shell, so the status seen is the
// program's own. On /dev/full every write fails for lack of space; with buffered output that may
// show only at the flush.
TEST_F(Zvsdk, AResultThatCannotReachStandardOutputIsAFailure) {
  // Standard output on a full device: the result line is lost, so the run is no success.
  Ran ran =
      zvsdk_test::run_program("sh", {"-c", "exec \"$0\" \"$@\" >/dev/full", ZV_BIN_DIR "/zvsdk",
                                     "check", "--module", module_file("plain"), "--agent", kAgent});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "error: cannot write to standard output\n");
}

TEST_F(Zvsdk, EmptyValueAfterEqualsIsAValueOfItsOwn) {
  // --agent= names the empty path; --output stays an option of its own.
  Ran ran = run_zvsdk({"pack", "--agent=", "--output", out("a.zvpkg")});
  // The empty path leaves nothing between "cannot read " and the colon. The status is 1 and not 2
  // because the option did receive a value; it is the reading that fails.
  expect_failure(ran, "cannot read : No such file or directory");
}

// ---- check and export-admission-bundle -----------------------------------------------------

TEST_F(Zvsdk, CheckAcceptsACoveredBundleAndWritesNothing) {
  // The second argument is the working directory. Running inside dir_ means that a file written
  // under a relative name would also be caught by empty_dir().
  Ran ran = run_zvsdk({"check", "--module", module_file("plain"), "--agent", kAgent}, dir_);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "bundle valid\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_TRUE(empty_dir());

  // The same file twice is loaded twice and still forms a valid bundle.
  ran = run_zvsdk({"check", "--module", module_file("plain"), "--module", module_file("plain"),
                   "--agent", kAgent});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "bundle valid\n");
}

// Both commands load and validate in the same way, so every row is run through each of them and
// must give the same failure.
TEST_F(Zvsdk, CheckAndExportFailures) {
  const std::string missing = kData + "/modules/absent.toml";
  const std::string broken = module_file("broken");
  const std::string latin1 = kData + "/modules/latin1.toml";
  struct Case {
    std::vector<std::string> modules;
    std::string agent;
    // Where the text ends in a newline, it covers the whole line, because the loop also requires
    // exactly one newline in the output. Where it ends in ": ", the reason after it is left open.
    std::string line_start;  // the failure line, or its beginning when it carries a reader text
  };
  // Some rows hold two bad files at once, so that the message shows which was reached first. With
  // a missing module and a missing agent, for example, the line must name the module.
  const std::vector<Case> cases = {
      {{module_file("plain")},
       kData + "/agents/uncovered.toml",
       "validation failed: agent capability `echo.fly` is not covered by referenced semantic "
       "modules\n"},
      {{module_file("no-target")},
       kAgent,
       "validation failed: module `ob.ai.module.idle` must enable at least one runtime target "
       "(build.wasm or build.native_helper)\n"},
      {{missing}, kAgent, "cannot read " + missing + ": No such file or directory\n"},
      {{module_file("plain")},
       kData + "/agents/absent.toml",
       "cannot read " + kData + "/agents/absent.toml: No such file or directory\n"},
      // A file that is not UTF-8 counts as unreadable.
      {{latin1}, kAgent, "cannot read " + latin1 + ": "},
      // The first failing file ends the loading: the missing file after it is never reached.
      {{broken, missing}, kAgent, "cannot parse " + broken + ": "},
      // Modules load before the agent.
      {{missing}, kData + "/agents/absent.toml", "cannot read " + missing + ": "},
      // An agent file that is not an agent manifest.
      {{module_file("plain")}, module_file("plain"), "cannot parse " + module_file("plain") + ": "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"check"};
    for (const auto& m : c.modules) args.insert(args.end(), {"--module", m});
    args.insert(args.end(), {"--agent", c.agent});
    // The export run is the check run with its first word replaced and --output appended. It works
    // on a copy, so args stays the same for both passes.
    for (bool exporting : {false, true}) {
      std::vector<std::string> run_args = args;
      if (exporting) {
        run_args[0] = "export-admission-bundle";
        run_args.insert(run_args.end(), {"--output", out("bundle.json")});
      }
      Ran ran = run_zvsdk(run_args);
      EXPECT_EQ(ran.status, 1) << c.line_start;
      EXPECT_EQ(ran.out, "");
      EXPECT_TRUE(ran.err.starts_with(c.line_start)) << ran.err;
      EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    }
    // Checked after the export pass too: a failed export must leave neither a bundle nor a partial
    // file.
    EXPECT_TRUE(empty_dir());
  }
}

TEST_F(Zvsdk, ExportWritesTheRenderedBundleAndReplacesAnOldFile) {
  const std::string bundle = out("bundle.json");
  // The old content is made long on purpose. If the file were overwritten without being cut to its
  // new length, a shorter bundle would be followed by leftover x bytes and the comparison below
  // would fail.
  support::files::write_file_atomic(bundle, std::string(100000, 'x')).value();
  Ran ran = run_zvsdk({"export-admission-bundle", "--module", module_file("plain"), "--agent",
                       kAgent, "--output", bundle});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "admission bundle written to " + bundle + "\n");
  EXPECT_EQ(ran.err, "");

  // The expected text comes from the same library calls, made in this process. The comparison
  // therefore shows that the program writes their result unchanged; it does not check what the
  // bundle says.
  auto modules = zvsdk_cli::flows::read_module_manifests({module_file("plain")}).value();
  auto agent = zvsdk_cli::flows::read_agent(kAgent).value();
  std::string expected = zvsdk_manifest::lower::write_admission_bundle(
      zvsdk_manifest::lower::build_admission_bundle(modules, agent));
  std::string written = slurp(bundle);
  EXPECT_EQ(written, expected);
  // Pins the layout independently of the library: version comes first, indented by two spaces, and
  // there is no newline at the end.
  EXPECT_TRUE(written.starts_with("{\n  \"version\":")) << written;
  EXPECT_FALSE(written.ends_with("\n"));
  // Nothing but the bundle is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A module named twice is loaded twice: both copies reach the bundle.
  ran = run_zvsdk({"export-admission-bundle", "--module", module_file("plain"), "--module",
                   module_file("plain"), "--agent", kAgent, "--output", bundle});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Copying the one loaded manifest stands for reading its file a second time, so the expected
  // bundle has two equal modules and the program may not merge them.
  modules.push_back(modules.front());
  EXPECT_EQ(slurp(bundle), zvsdk_manifest::lower::write_admission_bundle(
                               zvsdk_manifest::lower::build_admission_bundle(modules, agent)));
}

// These commands do not create missing parent directories, unlike the WIT export, which does.
TEST_F(Zvsdk, ResultFilesThatCannotBeWrittenAreReportedWithStatusOne) {
  const std::string nowhere = out("no-such-dir/result");
  expect_failure(run_zvsdk({"export-admission-bundle", "--module", module_file("plain"), "--agent",
                            kAgent, "--output", nowhere}),
                 "cannot write " + nowhere + ": No such file or directory");
  // One target for each kind of package that pack writes (agent, plain module, native module), so
  // the write failure is checked for all three.
  for (const std::vector<std::string>& what :
       {std::vector<std::string>{"--agent", kAgent}, std::vector<std::string>{"--module", kPlain},
        std::vector<std::string>{"--module", kData + "/modules/native"}}) {
    std::vector<std::string> args{"pack"};
    args.insert(args.end(), what.begin(), what.end());
    args.insert(args.end(), {"--output", nowhere});
    expect_failure(run_zvsdk(args), "cannot write " + nowhere + ": No such file or directory");
  }
  // A directory in place of the archive.
  expect_failure(run_zvsdk({"pack", "--module", kPlain, "--output", dir_.string()}),
                 "cannot write " + dir_.string() + ": Is a directory");
  // No run above may have created the parent directory on its way to failing.
  EXPECT_FALSE(fs::exists(out("no-such-dir")));
}

TEST_F(Zvsdk, AFailedWriteKeepsTheOldFileWhole) {
  // Writes beyond 4 KiB fail: the new archive cannot be written, and the old one stays as it
  // was instead of being left truncated.
  const std::string archive = out("old.zvpkg");
  // At 1000 bytes the old file is smaller than the 4096 allowed below, so its size alone cannot
  // cause the failure. The test depends on the native package being larger than that limit.
  const std::string old(1000, 'o');
  support::files::write_file_atomic(archive, old).value();
  Ran ran =
      run_zvsdk({"pack", "--module", kData + "/modules/native", "--output", archive}, {}, 4096);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("cannot write " + archive + ": ")) << ran.err;
  // Comparing the content catches both a truncated file and one partly overwritten with new data.
  EXPECT_EQ(slurp(archive), old);
  // The old archive must be the only entry: whatever was written before the limit was hit has to
  // be gone as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  const std::string bundle = out("bundle.json");
  support::files::write_file_atomic(bundle, old).value();
  // The limit is lowered to 256 bytes for the JSON bundle, which has to be longer than that for
  // the write to fail.
  ran = run_zvsdk({"export-admission-bundle", "--module", module_file("plain"), "--agent", kAgent,
                   "--output", bundle},
                  {}, 256);
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with("cannot write " + bundle + ": ")) << ran.err;
  EXPECT_EQ(slurp(bundle), old);
}

// ---- pack ------------------------------------------------------------------------------------

TEST_F(Zvsdk, PackChoosesBetweenAgentNativeAndPlainModule) {
  struct Case {
    std::vector<std::string> args;
    std::string result;  // the line on standard output
  };
  // The line on standard output is the only sign of the chosen path that a user sees, so each row
  // pairs the arguments with its wording. The archive name is added in the loop.
  const std::vector<Case> cases = {
      {{"--agent", kAgent}, "agent package written to "},
      {{"--module", kPlain}, "module package written to "},
      {{"--module", kData + "/modules/mod.TOML"}, "module package written to "},
      {{"--module", kData + "/modules/native"}, "native module package written to "},
      // Skills alone, without a native helper, take the native path too.
      {{"--module", kData + "/modules/skills-only"}, "native module package written to "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Numbered names (p0.zvpkg, p1.zvpkg and so on) keep a later row from passing on an archive
    // left by an earlier one.
    const std::string archive = out(fmt::format("p{}.zvpkg", n++));
    std::vector<std::string> args{"pack"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--output", archive});
    Ran ran = run_zvsdk(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out, c.result + archive + "\n");
    // Reading the archive back checks its content, so a correct result line over the wrong kind of
    // package still fails.
    auto package = zvsdk_package::archive::read_package(archive);
    ASSERT_TRUE(package) << package.error().message();
    // The expected content is derived from the start of the result line. "native module package"
    // means a semantic module with skill_assets.json, "module package" one without it, and "agent
    // package" the agent kind, also without it.
    bool agent = c.result.starts_with("agent");
    bool native = c.result.starts_with("native");
    EXPECT_EQ(package->manifest.package.kind,
              agent ? zvsdk_package::model::PackageKind::Agent
                    : zvsdk_package::model::PackageKind::SemanticModule);
    // An equality rather than a plain presence check: the ref must be there for native packages
    // and must be missing from the others.
    EXPECT_EQ(package->ref_files.contains("skill_assets.json"), native) << c.result;
  }
}

TEST_F(Zvsdk, AgentPackIgnoresModulesWithAWarning) {
  const std::string archive = out("agent.zvpkg");
  // The path does not exist, so the run could not succeed if the ignored module were opened after
  // all.
  const std::string absent = out("no-such-module");
  Ran ran = run_zvsdk({"pack", "--agent", kAgent, "--module", absent, "--output", archive});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err,
            "warning: --module is ignored for agent packs. Agent packages contain only module ID "
            "references.\n");
  EXPECT_EQ(ran.out, "agent package written to " + archive + "\n");
  // The same package as without the module.
  const std::string plain = out("agent2.zvpkg");
  ASSERT_EQ(run_zvsdk({"pack", "--agent", kAgent, "--output", plain}).status, 0);
  // Equal bytes show that the ignored option leaves no trace in the package.
  EXPECT_EQ(slurp(archive), slurp(plain));
}

TEST_F(Zvsdk, AModuleIsNamedByItsDirectoryOrAnyTomlFileInIt) {
  const std::string reference = out("dir.zvpkg");
  ASSERT_EQ(run_zvsdk({"pack", "--module", kPlain, "--output", reference}).status, 0);
  const std::string bytes = slurp(reference);
  // Guards the comparisons below, which would mean nothing against an empty reference.
  ASSERT_FALSE(bytes.empty());

  struct Case {
    std::string module;
    // Set for the rows that name the module by a relative path; the others leave it empty.
    fs::path cwd;
  };
  const std::vector<Case> cases = {
      {module_file("plain"), {}},
      {kPlain + "/notes.toml", {}},  // read: semantic-module.toml of the same directory
      {kPlain + "/", {}},
      {"semantic-module.toml", kPlain},  // the working directory
      {".", kPlain},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string archive = out(fmt::format("m{}.zvpkg", n++));
    Ran ran = run_zvsdk({"pack", "--module", c.module, "--output", archive}, c.cwd);
    EXPECT_EQ(ran.status, 0) << c.module << ": " << ran.err;
    EXPECT_EQ(ran.out, "module package written to " + archive + "\n");
    // The bytes must match for every spelling, so the path as typed may not find its way into the
    // package.
    EXPECT_EQ(slurp(archive), bytes) << c.module;
  }
}

TEST_F(Zvsdk, PackFailures) {
  const std::string archive = out("x.zvpkg");
  struct Case {
    std::vector<std::string> args;
    std::string line_start;
  };
  const std::string absent_dir = kData + "/modules/absent";
  // The rows fail at successive stages: choosing what to pack, reading, parsing, validating the
  // manifest, scanning the native files and validating the finished package. Giving neither option
  // is status 1, not a usage error. The same module named twice counts as 2, with no merging of
  // duplicates. For a .toml path the message names semantic-module.toml in that directory, because
  // that is the file actually read.
  const std::vector<Case> cases = {
      {{}, "error: must provide --module or --agent\n"},
      {{"--module", kPlain, "--module", kPlain},
       "module-only pack requires exactly one --module (got 2)\n"},
      {{"--module", kPlain, "--module", kPlain, "--module", kPlain},
       "module-only pack requires exactly one --module (got 3)\n"},
      {{"--module", absent_dir},
       "cannot read " + absent_dir + "/semantic-module.toml: No such file or directory\n"},
      {{"--module", absent_dir + "/anything.toml"},
       "cannot read " + absent_dir + "/semantic-module.toml: No such file or directory\n"},
      {{"--module", kData + "/modules/broken"}, "cannot parse " + module_file("broken") + ": "},
      {{"--module", kData + "/modules/no-target"},
       "validation failed: module `ob.ai.module.idle` must enable at least one runtime target "
       "(build.wasm or build.native_helper)\n"},
      {{"--module", kData + "/modules/missing-bin"},
       "staging scan failed: bin/ directory missing but build.native_helper = true\n"},
      {{"--module", kData + "/modules/short-id"}, "package validation failed: "},
      {{"--agent", kData + "/agents/absent.toml"},
       "cannot read " + kData + "/agents/absent.toml: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"pack"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--output", archive});
    Ran ran = run_zvsdk(args);
    EXPECT_EQ(ran.status, 1) << c.line_start;
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with(c.line_start)) << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    // Holds for the late stages too: a package that fails its own validation must not reach the
    // disk.
    EXPECT_TRUE(empty_dir()) << c.line_start;
  }
}

TEST_F(Zvsdk, PackIsDeterministicAndListsCleanlyWithTar) {
  const std::string first = out("first.zvpkg");
  const std::string second = out("second.zvpkg");
  const std::string native = kData + "/modules/native";
  ASSERT_EQ(run_zvsdk({"pack", "--module", native, "--output", first}).status, 0);
  ASSERT_EQ(run_zvsdk({"pack", "--module", native, "--output", second}).status, 0);
  // The two runs differ in their output name, so equal bytes also show that this name is not
  // stored in the archive.
  EXPECT_EQ(slurp(first), slurp(second));

  // An independent reader checks the format. Standard error must be empty as well, since tar can
  // warn about a flawed archive and still exit with 0.
  Ran tar = zvsdk_test::run_program("tar", {"-tvf", first});
  EXPECT_EQ(tar.status, 0);
  EXPECT_EQ(tar.err, "");
  // The leading space and the newline mark the whole entry name, which ends its line in the
  // listing. The blob entry has no newline because its name goes on after the directory.
  for (const char* entry :
       {" package.json\n", " refs/native_binaries.json\n", " refs/skill_assets.json\n",
        " refs/sbom.spdx.json\n", " blobs/sha256/"}) {
    EXPECT_NE(tar.out.find(entry), std::string::npos) << entry << " in\n" << tar.out;
  }
}

// ---- inspect ---------------------------------------------------------------------------------

TEST_F(Zvsdk, InspectShowsAPlainModulePackage) {
  const std::string archive = out("echo.zvpkg");
  ASSERT_EQ(run_zvsdk({"pack", "--module", kPlain, "--output", archive}).status, 0);
  Ran ran = run_zvsdk({"inspect", archive});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  // Compared whole, so that an extra line fails too: the governance, native_binaries and
  // skill_assets lines may not appear for a package without that content. The capabilities are not
  // in alphabetical order here, while the refs are.
  EXPECT_EQ(ran.out,
            "schema:       v1\n"
            "kind:         semantic-module\n"
            "id:           ob.ai.module.echo\n"
            "version:      1.0.0\n"
            "capabilities: echo.say, echo.repeat\n"
            "signatures:   1\n"
            "attestations: 1\n"
            "refs:\n"
            "  - nix.json\n"
            "  - ontology.json\n"
            "  - payload.json\n"
            "  - provenance.json\n"
            "  - sbom.spdx.json\n");
}

TEST_F(Zvsdk, InspectShowsGovernanceAndNativeContent) {
  const std::string agent = out("agent.zvpkg");
  ASSERT_EQ(
      run_zvsdk({"pack", "--agent", kData + "/agents/governed.toml", "--output", agent}).status, 0);
  // The governance lines stand between capabilities and signatures, and several overlay_of values
  // are joined by a comma and a space, as capabilities are.
  EXPECT_EQ(run_zvsdk({"inspect", agent}).out,
            "schema:       v1\n"
            "kind:         agent\n"
            "id:           ob.ai.agent.governed\n"
            "version:      2.1.0\n"
            "capabilities: echo.say\n"
            "package_role: agent\n"
            "identity_scope: workspace-local\n"
            "source_owner_repo: example-org/governed\n"
            "tenant_id: tenant-a\n"
            "workspace_scope: ws-1\n"
            "overlay_of: ob.ai.agent.base, ob.ai.agent.other\n"
            "signatures:   1\n"
            "attestations: 1\n"
            "refs:\n"
            "  - nix.json\n"
            "  - ontology.json\n"
            "  - payload.json\n"
            "  - provenance.json\n"
            "  - sbom.spdx.json\n");

  const std::string native = out("native.zvpkg");
  ASSERT_EQ(run_zvsdk({"pack", "--module", kData + "/modules/native", "--output", native}).status,
            0);
  // The two "yes" lines go with the two extra refs, which sort among the others:
  // native_binaries.json comes first and skill_assets.json last.
  EXPECT_EQ(run_zvsdk({"inspect", native}).out,
            "schema:       v1\n"
            "kind:         semantic-module\n"
            "id:           ob.ai.module.native\n"
            "version:      0.3.0\n"
            "capabilities: native.run\n"
            "native_binaries: yes\n"
            "skill_assets: yes\n"
            "signatures:   1\n"
            "attestations: 1\n"
            "refs:\n"
            "  - native_binaries.json\n"
            "  - nix.json\n"
            "  - ontology.json\n"
            "  - payload.json\n"
            "  - provenance.json\n"
            "  - sbom.spdx.json\n"
            "  - skill_assets.json\n");
}

// ---- verify ----------------------------------------------------------------------------------

TEST_F(Zvsdk, VerifyAcceptsWhatPackWrites) {
  int n = 0;
  // Each kind of package makes the round trip through the program alone, so a rule that pack and
  // verify see differently shows up here.
  for (const std::vector<std::string>& what :
       {std::vector<std::string>{"--agent", kAgent}, std::vector<std::string>{"--module", kPlain},
        std::vector<std::string>{"--module", kData + "/modules/native"}}) {
    const std::string archive = out(fmt::format("v{}.zvpkg", n++));
    std::vector<std::string> args{"pack"};
    args.insert(args.end(), what.begin(), what.end());
    args.insert(args.end(), {"--output", archive});
    ASSERT_EQ(run_zvsdk(args).status, 0);
    Ran ran = run_zvsdk({"verify", archive});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "package valid\n");
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(Zvsdk, VerifyAndInspectReportDamagedArchives) {
  // Built in this process so that the manifest and refs can be altered before they are written;
  // pack offers no way to make such packages.
  auto plain = zvsdk_package::build::build_module_package(
      zvsdk_cli::flows::read_module_manifests({module_file("plain")}).value().front());

  // Writes whatever it is given and expects that to succeed. The tests below depend on
  // write_package accepting packages that verify rejects.
  auto write = [&](const std::string& name, const zvsdk_package::model::ZvPackageManifest& m,
                   const std::map<std::string, std::string>& refs) {
    const std::string path = out(name);
    auto ok = zvsdk_package::archive::write_package(m, refs, path);
    EXPECT_TRUE(ok) << ok.error().message();
    return path;
  };

  // Each damaged variant starts from a fresh copy of the sound package and changes one thing, so
  // the failure line can be traced to that change.
  auto without_nix = plain.ref_files;
  without_nix.erase("nix.json");
  const std::string no_nix = write("no-nix.zvpkg", plain.manifest, without_nix);

  auto empty_sbom = plain.ref_files;
  // The ref is still present, so this reaches the check of its content and not the check for a
  // missing ref.
  empty_sbom["sbom.spdx.json"] = "";
  const std::string bad_sbom = write("bad-sbom.zvpkg", plain.manifest, empty_sbom);

  auto schema2 = plain.manifest;
  schema2.schema_version = "2";
  const std::string bad_schema = write("schema2.zvpkg", schema2, plain.ref_files);

  const std::string garbage = out("garbage.zvpkg");
  // 2048 bytes make four tar blocks of 512, none of which holds a valid header.
  support::files::write_file_atomic(garbage, std::string(2048, '\x01')).value();

  const std::string good = out("good.zvpkg");
  ASSERT_EQ(run_zvsdk({"pack", "--module", kPlain, "--output", good}).status, 0);
  const std::string cut = out("cut.zvpkg");
  // 700 is not a multiple of tar's 512-byte block, so the copy breaks off inside one.
  support::files::write_file_atomic(cut, slurp(good).substr(0, 700)).value();

  // Verify has three separate failures: the archive cannot be read, the package itself is invalid,
  // or its metadata is. The prefix tells which, so each variant must get the right one and not
  // merely fail.
  expect_failure(run_zvsdk({"verify", no_nix}),
                 "metadata validation failed: package must include a Nix metadata ref");
  Ran ran = run_zvsdk({"verify", bad_sbom});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with("metadata validation failed: SBOM ref is not valid JSON: "))
      << ran.err;
  ran = run_zvsdk({"verify", bad_schema});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with("package invalid: ")) << ran.err;

  // Both commands fail alike at the reading stage, and a missing file is reported there too, with
  // the same prefix as a damaged one.
  for (const std::string& path : {garbage, cut, out("absent.zvpkg")}) {
    for (const char* command : {"verify", "inspect"}) {
      ran = run_zvsdk({command, path});
      EXPECT_EQ(ran.status, 1) << command << " " << path;
      EXPECT_EQ(ran.out, "");
      EXPECT_TRUE(ran.err.starts_with("failed to read package: ")) << ran.err;
    }
  }
  // inspect does not validate: the damaged but readable archives still show.
  ran = run_zvsdk({"inspect", bad_schema});
  EXPECT_EQ(ran.status, 0);
  // The line is the letter v followed by the stored schema version, here the "2" set above, shown
  // even though verify rejects it.
  EXPECT_TRUE(ran.out.starts_with("schema:       v2\n")) << ran.out;
  ran = run_zvsdk({"inspect", no_nix});
  EXPECT_EQ(ran.status, 0);
  // The whole output is searched, so the missing ref may not be listed or mentioned anywhere else.
  EXPECT_EQ(ran.out.find("nix.json"), std::string::npos);
}

}  // namespace
