// Command lines that the program refuses before it touches any mount: they need no privileges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"

namespace mntshift_test {
namespace {

// A separate copy of the usage text, byte for byte with tabs, so that an accidental change in the
// program makes a test fail.
const std::string kUsage =
    "--beneath/-b\tmounting beneath top mount\n"
    "--delegate/-q\tdelegate superblock to user namespace\n"
    "--detached/-d\tcreating anonymous mount\n"
    "--exclusive/-e\tfail if matching superblock already exists\n"
    "--filesystem/-f\tfilesytem type\n"
    "--move/-m\tmoving attached mount\n"
    "--options/-o\tmount options\n"
    "--peer-group/-p\tsetting peer group\n"
    "--tree/-t\tusing entire mount tree\n";

// Builds the error line of a broken rule. It starts with "Success" because rules carry errnum 0
// and that is the C library's text for it; rule_line(464, "x") gives "Success | mntshift: 464:
// main: x" and a newline.
std::string rule_line(int line, const std::string& message) {
  return "Success | mntshift: " + std::to_string(line) + ": main: " + message + "\n";
}

// One command line without the program name, and the complete text expected on standard error.
struct Case {
  std::vector<std::string> args;
  std::string err;  // notices, then the error line
};

// Runs the program once and compares status and both streams exactly. The empty standard output
// matters: place_mount prints its first progress line there before it opens anything, so an empty
// stream shows that the refusal came earlier.
void expect_refused(const Case& c) {
  std::vector<std::string> argv{"mntshift"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Outcome outcome = run_program(program_path(), argv);
  // The arguments joined by blanks, added to each failure message to tell which row of the table
  // failed.
  std::string shown;
  for (const std::string& arg : c.args) shown += " " + arg;
  EXPECT_EQ(outcome.status, 1) << shown;
  EXPECT_EQ(outcome.out, "") << shown;
  EXPECT_EQ(outcome.err, c.err) << shown;
}

// Follows the order of check_rules, including rows that break two rules at once, to pin down which
// one is reported. With "-o x -e /a /b" both the options rule and the exclusive rule are broken,
// and 449 wins over 452.
TEST(CommandLine, RefusesOptionCombinationsInRuleOrder) {
  const std::string count = "Invalid number of arguments ";
  const std::string options = "Using --options and without --fstype forbidden";
  const std::string exclusive = "Using --exclusive and without --fstype forbidden";
  const std::string typed = "Using --fstype and --detached/--tree forbidden";
  const std::string group = "Setting sharing group can only be done exclusively";
  const std::string mode = "Please explicitly request either moving or detached mounts";
  // Each expected text lists the notices in command-line order and then the error line. In the
  // last row the C++ literal holds a backslash before the comma, so "x\,y" is a single value and
  // one "***" replaces it whole.
  const std::vector<Case> cases = {
      {{}, rule_line(444, count + "0")},
      {{"-m", "/a"}, "Moving mount\n" + rule_line(444, count + "1")},
      {{"-d", "-t", "/a", "/b", "/c"},
       "Creating anonymous mount\nUsing entire mount tree\n" + rule_line(444, count + "3")},
      {{"-f", "tmpfs"}, "Requesting filesystem type tmpfs\n" + rule_line(446, count + "0")},
      {{"--filesystem", "tmpfs", "/a", "/b"},
       "Requesting filesystem type tmpfs\n" + rule_line(446, count + "2")},
      // A wrong operand count comes before the other rules.
      {{"-e", "-o", "x", "/a"},
       "Request exclusive superblock creation\nMount options requested: x\n" +
           rule_line(444, count + "1")},
      {{"-o", "size=1m", "/a", "/b"},
       "Mount options requested: size=1m\n" + rule_line(449, options)},
      {{"-o", "x", "-e", "/a", "/b"},
       "Mount options requested: x\nRequest exclusive superblock creation\n" +
           rule_line(449, options)},
      {{"-e", "-m", "/a", "/b"},
       "Request exclusive superblock creation\nMoving mount\n" + rule_line(452, exclusive)},
      {{"-p", "-b", "/a", "/b"},
       "Setting peer group\nMounting beneath top mount\n" + rule_line(460, group)},
      {{"--peer-group", "--detached", "/a", "/b"},
       "Setting peer group\nCreating anonymous mount\n" + rule_line(460, group)},
      // Options may follow the operands.
      {{"/a", "/b", "-b", "-p"},
       "Mounting beneath top mount\nSetting peer group\n" + rule_line(460, group)},
      {{"/a", "/b"}, rule_line(464, mode)},
      {{"-t", "-b", "--read-only", "/a", "/b"},
       "Using entire mount tree\nMounting beneath top mount\nCreating read-only mount\n" +
           rule_line(464, mode)},
      // "--" ends the options: "-m" is an operand then.
      {{"--", "-m", "/a"}, rule_line(464, mode)},
      {{"-f", "tmpfs", "-d", "/a"},
       "Requesting filesystem type tmpfs\nCreating anonymous mount\n" + rule_line(455, typed)},
      {{"-f", "tmpfs", "--tree", "/a"},
       "Requesting filesystem type tmpfs\nUsing entire mount tree\n" + rule_line(455, typed)},
      {{"-f", "tmpfs", "-p", "-d", "/a"},
       "Requesting filesystem type tmpfs\nSetting peer group\nCreating anonymous mount\n" +
           rule_line(455, typed)},
      {{"-f", "tmpfs", "-p", "-b", "/a"},
       "Requesting filesystem type tmpfs\nSetting peer group\nMounting beneath top mount\n" +
           rule_line(460, group)},
      // Credentials in the option string are not shown.
      {{"-o", "password=hunter2,size=1m,api_TOKEN=x\\,y", "/a", "/b"},
       "Mount options requested: password=***,size=1m,api_TOKEN=***\n" + rule_line(449, options)},
  };
  for (const Case& c : cases) expect_refused(c);
}

// These command lines fail in the parser, before the rules are looked at. The usage text goes to
// standard output, while standard error holds only the notices printed so far and the complaint of
// the option reader, with no error line after them. The --delegate rows expect nothing there,
// because the reader knows that option and it is the program that turns it down.
TEST(CommandLine, UnknownOptionsAndDelegatePrintUsage) {
  const std::vector<Case> cases = {
      {{"-q", "/a", "/b"}, "mntshift: invalid option -- 'q'\n"},
      {{"-m", "-r", "/a", "/b"}, "Moving mount\nmntshift: invalid option -- 'r'\n"},
      {{"--delegate", "/a", "/b"}, ""},
      {{"--delegate=/proc/self/ns/user", "-m", "/a", "/b"}, ""},
      {{"--bogus", "/a", "/b"}, "mntshift: unrecognized option '--bogus'\n"},
      {{"/a", "-f"}, "mntshift: option requires an argument -- 'f'\n"},
      {{"-m", "/a", "/b", "--options"},
       "Moving mount\nmntshift: option '--options' requires an argument\n"},
      {{"--tree=x", "/a", "/b"}, "mntshift: option '--tree' doesn't allow an argument\n"},
  };
  for (const Case& c : cases) {
    // The first element is the program name, which the option reader puts at the start of its
    // complaints, as in "mntshift: invalid option -- 'q'".
    std::vector<std::string> argv{"mntshift"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome outcome = run_program(program_path(), argv);
    EXPECT_EQ(outcome.status, 1) << c.args.front();
    EXPECT_EQ(outcome.out, kUsage) << c.args.front();
    EXPECT_EQ(outcome.err, c.err) << c.args.front();
  }
}

// The -d makes the run end at a rule, so no mount is attempted. Getting 455 instead of 449 shows
// that the type was still set after the repeated options.
TEST(CommandLine, LaterFilesystemAndOptionsReplaceEarlierOnes) {
  // Both values are noticed; the last ones count, so the rules see a type and an option string.
  Outcome outcome = run_program(
      program_path(), {"mntshift", "-f", "a", "-o", "x", "-f", "b", "-o", "y", "-d", "/t"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "Requesting filesystem type a\nMount options requested: x\n"
            "Requesting filesystem type b\nMount options requested: y\n"
            "Creating anonymous mount\n" +
                rule_line(455, "Using --fstype and --detached/--tree forbidden"));
}

// Checks that failed writes to standard error change neither the exit status nor what goes to
// standard output.
TEST(CommandLine, ClosedStandardErrorLosesTheTextButNotTheExitCode) {
  // There is no field for standard error, since it is closed and nothing can be collected from it.
  struct Row {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Row> rows = {
      {{"-m", "/a"}, ""},  // a notice, then a rule's error line
      {{"-f", "tmpfs", "-d", "/a"}, ""},
      {{"--bogus", "/a", "/b"}, kUsage},
  };
  for (const Row& row : rows) {
    // The shell closes descriptor 2 and then replaces itself with the program, which inherits the
    // closed descriptor. The word after the script becomes $0, here the program's path, and the
    // arguments appended below become "$@"; the quotes keep each one whole.
    std::vector<std::string> argv{"sh", "-c", "exec 2>&-; exec \"$0\" \"$@\"", program_path()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    Outcome outcome = run_program("sh", argv);
    // The status seen here is the program's own, because the second exec leaves no shell behind to
    // change it.
    EXPECT_EQ(outcome.status, 1) << row.args.front();
    // Only the --bogus row expects text, as the usage goes to standard output; the other rows end
    // at a rule, whose line goes to the closed stream.
    EXPECT_EQ(outcome.out, row.out) << row.args.front();
  }
}

}  // namespace
}  // namespace mntshift_test
