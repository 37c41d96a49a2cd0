/*
 * Runs sample command lines through the command-line parser and checks the values it stores, its
 * return status and the text on its two streams. Demo declares subcommands run, show and exec and
 * binds their arguments to its own fields; Demo::parse() then fills those fields and captures the
 * output in a Result. An empty status means the line was accepted and the caller goes on, 0 that
 * help or a version was printed, and 2 a usage error. Parsing writes into the object, so the
 * table-driven tests build a fresh Demo for each case.
 */
#include "support/cli.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/utf8.hpp"

namespace {

using support::cli::Arg;
using support::cli::Parser;

enum class Colour { Red, Green, Blue };

// A small program with every kind of argument the wrapper offers.
struct Demo {
  std::vector<std::string> items;
  std::string output;
  // Optional, so that an option never given (no value) differs from "--label=", which stores an
  // empty string.
  std::optional<std::string> label;
  bool force = false;
  // The initial value doubles as the default: it stays when --colour is absent, and the help of
  // run shows it as "=green".
  Colour colour = Colour::Green;
  std::string path;
  std::optional<std::string> from;
  std::string name;
  std::uint64_t count = 5000;
  std::vector<std::string> command;

  // Members are initialised in the order they are declared, so the parser must stay above the
  // commands made from it.
  Parser parser{"demo"};
  support::cli::Command run = parser.root().subcommand("run");
  support::cli::Command show = parser.root().subcommand("show");
  support::cli::Command exec = parser.root().subcommand("exec");

  // Binds each argument to a field that parse() writes later, so the object must stay in place
  // between the two. In the braces come the name shown in help, the help text, and then switches
  // for required, must not be empty, and accepts bytes that are not UTF-8.
  Demo() {
    run.repeated("--item", items, {"ITEM"})
        .value("--output", output, {"OUTPUT", "", true})
        .optional_value("--label", label, {"LABEL"})
        .value("--name", name, {"NAME", "", false, true})
        .flag("--force", force)
        .choice("--colour", colour,
                {{"red", Colour::Red}, {"green", Colour::Green}, {"blue", Colour::Blue}},
                {"COLOUR", "Colour: red, green or blue (default: green)"});
    show.positional("PATH", path, {"PATH", "Path to show", true, false, true})
        .optional_value("--from", from, {"FROM", "", false, false, true});
    exec.unsigned_value("--count", count, {"COUNT", "How many"})
        .trailing("COMMAND", command, {"COMMAND", "Command to execute", true, false, true});
  }

  struct Result {
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  // Turns both streams into strings, so the Result stays usable after the Demo it came from is
  // gone.
  Result parse(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    auto status = parser.parse(args, out, err);
    return {status, out.str(), err.str()};
  }
};

TEST(CliParser, ValuesLandInTheirTargets) {
  Demo demo;
  // Mixes the two spellings, "--item a" and "--output=o", because both must reach the same
  // targets.
  auto r = demo.parse({"run", "--item", "a", "--output=o", "--item", "b", "--label", "l", "--force",
                       "--colour=blue", "--name", "n"});
  ASSERT_EQ(r.status, std::nullopt) << r.err;
  EXPECT_TRUE(demo.run.chosen());
  EXPECT_FALSE(demo.show.chosen());
  EXPECT_EQ(demo.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(demo.output, "o");
  EXPECT_EQ(demo.label, "l");
  EXPECT_TRUE(demo.force);
  EXPECT_EQ(demo.colour, Colour::Blue);
  EXPECT_EQ(demo.name, "n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(CliParser, AbsentOptionalValuesStayAbsentAndChoicesKeepTheirDefault) {
  Demo demo;
  auto r = demo.parse({"run", "--output", "o"});
  ASSERT_EQ(r.status, std::nullopt) << r.err;
  EXPECT_TRUE(demo.items.empty());
  EXPECT_EQ(demo.label, std::nullopt);
  EXPECT_FALSE(demo.force);
  EXPECT_EQ(demo.colour, Colour::Green);
}

// "--output=" is a complete option with an empty value. Were the empty text taken for a missing
// value, "--item" would become the output and "x" would be left over as a stray word.
TEST(CliParser, EmptyValueAfterEqualsDoesNotTakeTheNextArgument) {
  Demo demo;
  auto r = demo.parse({"run", "--output=", "--item", "x", "--label="});
  ASSERT_EQ(r.status, std::nullopt) << r.err;
  EXPECT_EQ(demo.output, "");
  EXPECT_EQ(demo.items, (std::vector<std::string>{"x"}));
  EXPECT_EQ(demo.label, "");

  Demo repeated;
  r = repeated.parse({"run", "--output", "o", "--item=", "--item", "y"});
  ASSERT_EQ(r.status, std::nullopt) << r.err;
  // An empty item still counts as an item: "--item=" adds "" ahead of "y".
  EXPECT_EQ(repeated.items, (std::vector<std::string>{"", "y"}));
}

TEST(CliParser, UsageErrorsExitTwoWithTheUsageLineOfTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is a fragment that the error must contain. "Red" and "gre" show that choices
  // match by case and in full, not by prefix. The escaped bytes are not valid UTF-8, which
  // --output does not accept. "--version" is unknown here because Demo declares no version.
  const std::vector<Case> cases = {
      {{"nope"}, "nope"},
      {{"run"}, "--output is required"},
      {{"run", "--output", "a", "--output", "b"}, "--output"},
      {{"run", "--output", "a", "--label", "x", "--label", "y"}, "--label"},
      {{"run", "--output", "a", "--force", "--force"}, "--force"},
      {{"run", "--output", "a", "--item", "x", "y"}, "y"},
      {{"run", "--output", "a", "--item"}, "--item"},
      {{"run", "--output", "a", "--colour", "Red"}, "Red"},
      {{"run", "--output", "a", "--colour", "gre"}, "gre"},
      {{"run", "--output", "a", "--name", ""}, "must not be empty"},
      {{"run", "--output", "a", "--name="}, "must not be empty"},
      {{"run", "--output", "a", "--unknown", "x"}, "--unknown"},
      {{"run", "--output", "\xff"}, "UTF-8"},
      {{"run", "--output", "\xc0\xaf"}, "UTF-8"},
      {{"run", "--output", "\xed\xa0\x80"}, "UTF-8"},
      {{"show"}, "PATH is required"},
      {{"show", "a", "b"}, "b"},
      {{"--version"}, "--version"},
      {{"help", "nope"}, "nope"},
  };
  for (const auto& c : cases) {
    Demo demo;
    auto r = demo.parse(c.args);
    // Calling back() on an empty vector is undefined, so a case without words would get an empty
    // label.
    std::string label = c.args.empty() ? "" : c.args.back();
    EXPECT_EQ(r.status, 2) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: demo"), std::string::npos) << r.err;
  }
  // "Usage: demo" in the loop would also match the root's usage line, so this checks that the
  // error shows the line of the command at fault.
  Demo demo;
  auto r = demo.parse({"run", "--output", "a", "--output", "b"});
  EXPECT_NE(r.err.find("Usage: demo run"), std::string::npos) << r.err;
  // An unknown topic of help is the help command's own error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help", "nope"}, std::vector<std::string>{"help", "run", "x"}}) {
    r = Demo().parse(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("\n\nUsage: demo help [OPTIONS]"), std::string::npos) << r.err;
  }
}

TEST(CliParser, ArgumentsThatTakeAnyBytesAcceptValuesThatAreNotUtf8) {
  Demo demo;
  auto r = demo.parse({"show", "\xff\xfe", "--from=\xc0\xaf"});
  ASSERT_EQ(r.status, std::nullopt) << r.err;
  EXPECT_EQ(demo.path, "\xff\xfe");
  EXPECT_EQ(demo.from, "\xc0\xaf");
  // Only the value itself is free: a word in an option's place is still checked, and its
  // report is text.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"\xff"}, std::vector<std::string>{"show", "p", "--\xff"},
        std::vector<std::string>{"help", "\xff"}}) {
    Demo other;
    r = other.parse(args);
    EXPECT_EQ(r.status, 2);
    // Copying the raw 0xff into the message would make the report itself invalid UTF-8, so the
    // offending word has to be shown in some other form.
    EXPECT_TRUE(support::utf8::valid(r.err)) << r.err;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
}

// The help text stands in for an error message here: it goes to standard error with status 2, but
// without the "error: " prefix.
TEST(CliParser, NoArgumentsPrintsTheRootHelpOnStandardError) {
  Demo demo;
  auto r = demo.parse({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Usage: demo")) << r.err;
  EXPECT_NE(r.err.find("run"), std::string::npos);
  EXPECT_NE(r.err.find("show"), std::string::npos);
  EXPECT_NE(r.err.find("help"), std::string::npos);
}

TEST(CliParser, HelpGoesToStandardOutputWithStatusZero) {
  Demo reference;
  std::string root_help = reference.parse({"--help"}).out;
  // Help wins over the check for required options: --output is missing here, yet the help is
  // printed and not "--output is required".
  std::string run_help = Demo().parse({"run", "--help"}).out;
  // These two must hold before the texts serve as references, since the comparisons below would
  // also pass if every form of help printed nothing.
  ASSERT_TRUE(root_help.starts_with("Usage: demo")) << root_help;
  ASSERT_TRUE(run_help.starts_with("Usage: demo run")) << run_help;
  // The choice shows its words and its default; value names replace the types.
  EXPECT_NE(run_help.find("--colour COLOUR:{red,green,blue}=green"), std::string::npos) << run_help;
  EXPECT_NE(run_help.find("Colour: red, green or blue (default: green)"), std::string::npos);
  EXPECT_NE(run_help.find("--output OUTPUT"), std::string::npos) << run_help;

  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Every spelling must give exactly the same text as its reference, also when other options come
  // before --help.
  const std::vector<Case> cases = {
      {{"-h"}, root_help},
      {{"help"}, root_help},
      {{"run", "-h"}, run_help},
      {{"help", "run"}, run_help},
      {{"run", "--output", "a", "--help"}, run_help},
  };
  for (const auto& c : cases) {
    Demo demo;
    auto r = demo.parse(c.args);
    EXPECT_EQ(r.status, 0) << c.args.back();
    EXPECT_EQ(r.out, c.expected) << c.args.back();
    EXPECT_EQ(r.err, "");
  }
}

// Once the first positional word is reached, every word belongs to the trailing list as given.
TEST(CliParser, TrailingListTakesTheRestOfTheCommandLineUnchanged) {
  using Words = std::vector<std::string>;
  struct Case {
    Words args;
    Words command;
    std::uint64_t count;
  };
  // In the second case "--count 7" comes after "prog", so it belongs to the command and count
  // stays 5000. In the third, the first "--" ends the options and is dropped, which lets "-x" open
  // the list, while the second "--" is kept as a word.
  const std::vector<Case> cases = {
      {{"exec", "prog"}, {"prog"}, 5000},
      {{"exec", "prog", "-x", "--", "--count", "7", "--y=", "--z=1", "run", "help", "-h", "-V"},
       {"prog", "-x", "--", "--count", "7", "--y=", "--z=1", "run", "help", "-h", "-V"},
       5000},
      {{"exec", "--count", "3", "--", "-x", "--"}, {"-x", "--"}, 3},
      {{"exec", "--count=0", "show", "\xff", ""}, {"show", "\xff", ""}, 0},
      {{"exec", "--", "--"}, {"--"}, 5000},
  };
  for (const Case& c : cases) {
    Demo demo;
    auto r = demo.parse(c.args);
    ASSERT_EQ(r.status, std::nullopt) << r.err;
    EXPECT_TRUE(demo.exec.chosen());
    // Each case has a word after "exec", so args[1] exists.
    EXPECT_EQ(demo.command, c.command) << c.args[1];
    EXPECT_EQ(demo.count, c.count) << c.args[1];
  }
}

// Whole numbers are decimal digits, up to the largest 64-bit value; CLI11's own conversion
// would take "-5" as 2^64-5 and "010" as eight.
TEST(CliParser, WholeNumbersAreDecimalDigitsOnly) {
  // The last value is 2^64-1, the largest that fits; "010" must read as ten.
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"0", 0}, {"010", 10}, {"18446744073709551615", UINT64_MAX}}) {
    Demo demo;
    auto r = demo.parse({"exec", "--count", text, "p"});
    ASSERT_EQ(r.status, std::nullopt) << r.err;
    EXPECT_EQ(demo.count, value) << text;
  }
  // 18446744073709551616 is 2^64, one past the largest value; arithmetic that wraps would turn it
  // into 0 and accept it. Declaring text as std::string makes the concatenation below work on the
  // literals.
  for (const std::string text : {"-5", "+5", " 5", "5 ", "0x10", "1e3", "", "18446744073709551616",
                                 "99999999999999999999"}) {
    Demo demo;
    // The form with "=" leaves no doubt that the text is the value of --count, even when it is
    // empty or begins with a dash.
    auto r = demo.parse({"exec", "--count=" + text, "p"});
    EXPECT_EQ(r.status, 2) << text;
    EXPECT_NE(r.err.find("value must be a whole number from 0 to 18446744073709551615"),
              std::string::npos)
        << r.err;
    // A refused number must not reach the target, which keeps its initial 5000.
    EXPECT_EQ(demo.count, 5000u) << text;
  }
  std::string help = Demo().parse({"exec", "--help"}).out;
  EXPECT_NE(help.find("--count COUNT=5000"), std::string::npos) << help;
  EXPECT_NE(help.find("COMMAND"), std::string::npos) << help;
}

TEST(CliParser, TrailingListErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A lone "--" only ends the options and does not count as a command word. An unknown option
  // ahead of the first word is an error, not the start of the list; "-x" can open the list only
  // after "--".
  const std::vector<Case> cases = {
      {{"exec"}, "COMMAND is required"},
      {{"exec", "--count", "1"}, "COMMAND is required"},
      {{"exec", "--count", "1", "--"}, "COMMAND is required"},
      {{"exec", "--bogus", "prog"}, "--bogus"},
      {{"exec", "-x", "prog"}, "-x"},
  };
  for (const Case& c : cases) {
    Demo demo;
    auto r = demo.parse(c.args);
    EXPECT_EQ(r.status, 2) << c.args.back();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: demo exec"), std::string::npos) << r.err;
  }
}

// A flag takes no value: CLI11 would read "--force=false" as the flag turned off, and
// "--help=x" or "-V=1" as the flag itself. Options with values, and the words of a trailing
// list, are untouched.
TEST(CliParser, AFlagGivenAValueIsAUsageError) {
  using Words = std::vector<std::string>;
  struct Refused {
    Words args;
    std::string message;
    std::string usage;
  };
  // In the fourth case the first "--force" is the value of --item, so only "--force=1" is a flag
  // with a value. A check that looked at words without knowing which are values would get this
  // wrong.
  const std::vector<Refused> refused = {
      {{"run", "--output", "a", "--force=true"}, "'true' for '--force'", "Usage: demo run"},
      {{"run", "--output", "a", "--force=false"}, "'false' for '--force'", "Usage: demo run"},
      {{"run", "--force=", "--output", "a"}, "'' for '--force'", "Usage: demo run"},
      {{"run", "--output=o", "--item", "--force", "--force=1"},
       "'1' for '--force'",
       "Usage: demo run"},
      {{"run", "--help=x"}, "'x' for '--help'", "Usage: demo run"},
      {{"run", "-h=x"}, "'x' for '-h'", "Usage: demo run"},
      {{"exec", "--help=", "prog"}, "'' for '--help'", "Usage: demo exec"},
      {{"--help=1"}, "'1' for '--help'", "Usage: demo"},
      {{"-h=1"}, "'1' for '-h'", "Usage: demo"},
      {{"--version=1"}, "'1' for '--version'", "Usage: demo"},
      {{"-V="}, "'' for '-V'", "Usage: demo"},
  };
  for (const Refused& c : refused) {
    Demo demo;
    // Declares the version flag, so that "--version=1" and "-V=" are refused for their value and
    // not as unknown options.
    demo.parser.version("1.2.3");
    auto r = demo.parse(c.args);
    EXPECT_EQ(r.status, 2) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    // The full line for the first case is "error: unexpected value 'true' for '--force': it takes
    // no value".
    EXPECT_TRUE(r.err.starts_with("error: unexpected value " + c.message + ": it takes no value\n"))
        << r.err;
    EXPECT_NE(r.err.find(c.usage), std::string::npos) << r.err;
    // Even "--force=true" must leave the flag unset.
    EXPECT_FALSE(demo.force) << c.args.back();
  }
  struct Accepted {
    Words args;
    std::string output;
    Words command;
  };
  // Words that look like a flag with a value pass when they are themselves values, as "--help=x"
  // is for --label, or belong to the trailing list. In the last case "run" is a command word too,
  // not the subcommand.
  const std::vector<Accepted> accepted = {
      {{"run", "--output=--force=1"}, "--force=1", {}},
      {{"run", "--output", "--force=1"}, "--force=1", {}},
      {{"run", "--label", "--help=x", "--output", "o", "--force"}, "o", {}},
      {{"exec", "prog", "--force=1", "-h=2", "--help=3", "-V=4"},
       "",
       {"prog", "--force=1", "-h=2", "--help=3", "-V=4"}},
      {{"exec", "--", "--help=x"}, "", {"--help=x"}},
      {{"exec", "--count=1", "run", "--force=1"}, "", {"run", "--force=1"}},
  };
  for (const Accepted& c : accepted) {
    Demo demo;
    demo.parser.version("1.2.3");
    auto r = demo.parse(c.args);
    EXPECT_EQ(r.status, std::nullopt) << c.args.back() << ": " << r.err;
    EXPECT_EQ(demo.output, c.output);
    EXPECT_EQ(demo.command, c.command);
  }
}

TEST(CliParser, VersionFlagWhenDeclared) {
  Demo demo;
  demo.parser.version("1.2.3");
  auto r = demo.parse({"--version"});
  EXPECT_EQ(r.status, 0);
  // The name before the version is the one given to the Parser.
  EXPECT_EQ(r.out, "demo 1.2.3\n");
}

}  // namespace

namespace {

TEST(CliParser, AFaultyDeclarationIsReportedByParseInsteadOfThrowing) {
  std::string a, b;
  Parser parser("demo");
  auto run = parser.root().subcommand("run");
  // Two faults at once: "--same" is declared twice, and "not a name!" is no valid option name. The
  // chain of calls must still complete, leaving the report to parse().
  run.value("--same", a).value("--same", b).value("not a name!", b);
  std::ostringstream out, err;
  auto status = parser.parse(std::vector<std::string>{"run", "--same", "x"}, out, err);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(err.str().starts_with("error: the command line is declared wrongly: ")) << err.str();
  // The command line does match "--same", but a faulty declaration stops parsing before any target
  // is written.
  EXPECT_EQ(a, "");
}

}  // namespace
