// The main body of zvpkg in process: how each error kind is reported, and how a run ends.
#include "zvpkg-cli/app.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "support/testing/env.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

using zorvane_core::error::ZorvaneError;
using Kind = ZorvaneError::Kind;

// The table pins the wording, the hint line where there is one, and the exit status: 2 when the
// agent service or D-Bus is at fault, 3 for denied permission or a policy violation, and 1 for the
// rest. The error stream is compared as a whole, so an extra line fails the test too.
TEST(ErrorReport, EachKindPrintsItsLinesAndEndsWithItsCode) {
  struct Case {
    ZorvaneError error;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{Kind::AgentServiceNotRunning, "x"},
       "error: agent service not running: x\nhint: Start with: systemctl start kqm-agent-mgr\n",
       2},
      {{Kind::PermissionDenied, "/run/kqm.sock"},
       "error: permission denied: /run/kqm.sock\n"
       "hint: Run with sudo or add user to 'zorvane' group\n",
       3},
      {{Kind::AgentNotFound, "a9"},
       "error: agent not found: a9\nhint: Run: zorvane agent list\n",
       1},
      {ZorvaneError::invalid_state_transition("a1", "stopped", "pause"),
       "error: invalid state transition: agent 'a1' is stopped, cannot pause\n", 1},
      {{Kind::DelegationExpired, "a2"}, "error: delegation expired for agent 'a2'\n", 1},
      {ZorvaneError::budget_exhausted(2.5), "error: budget exhausted: $2.50 remaining\n", 1},
      {{Kind::PolicyViolation, "two leads"},
       "error: VARDS violation: two leads\n"
       "hint: Consider splitting the squad or reassigning agents\n",
       3},
      {{Kind::DBus, "org.freedesktop.DBus.Error.NoReply"},
       "error: D-Bus error: org.freedesktop.DBus.Error.NoReply\n",
       2},
      {{Kind::Message, "apply failed on fetch x@1: boom. completed: 0"},
       "error: apply failed on fetch x@1: boom. completed: 0\n",
       1},
      {{Kind::Message, ""}, "error: \n", 1},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(zvpkg::app::report(c.error, err), c.status) << c.err;
    EXPECT_EQ(err.str(), c.err);
  }
}

// Here the message has no "error:" prefix and the status is 101, which sets a runtime that failed
// to start apart from the command errors above.
TEST(ErrorReport, RuntimeThatCannotStart) {
  std::ostringstream err;
  EXPECT_EQ(zvpkg::app::runtime_failure("Resource temporarily unavailable", err), 101);
  EXPECT_EQ(err.str(), "Failed building the Runtime: Resource temporarily unavailable\n");
}

// A stream that accepts nothing, as a full disk or a closed pipe does.
class Refusing : public std::streambuf {
 protected:
  // Both ways of writing report failure, single characters through end of file and blocks through
  // a count of 0, so an ostream over this buffer goes bad on its first output.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// The console refers to the three streams, so they are declared before it. The runtime comes last
// and is therefore destroyed first, joining its workers while the console and the streams still
// exist.
struct Body {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  zvpkg::Console console{in, out, err};
  std::unique_ptr<zvpkg::runtime::Runtime> runtime = *zvpkg::runtime::Runtime::start();

  zvpkg::app::Ended run(const std::vector<std::string>& args) {
    return zvpkg::app::main_body(args, console, *runtime);
  }
};

TEST(MainBody, AFailedCommandEndsAtOnceWithItsErrorAndNothingOnStandardOutput) {
  support::testing::ScopedEnv env;
  env.set("ZORVANE_PREVIEW", std::nullopt);
  Body body;
  auto ended = body.run({"pull", "x@1"});
  EXPECT_EQ(ended.status, 1);
  // With this flag set, main flushes and leaves through _exit instead of returning.
  EXPECT_TRUE(ended.at_once);
  EXPECT_EQ(body.out.str(), "");
  // The gate's own hint comes before the error line.
  EXPECT_EQ(body.err.str(),
            "hint: Set ZORVANE_PREVIEW=1 to enable preview features\n"
            "error: 'pull' is not yet available (preview feature)\n");
}

TEST(MainBody, ThePreviewGateOpensOnlyForExactlyOne) {
  // None of these is exactly the single character 1: the empty value, other words, a space on
  // either side, a longer number and a byte that is not UTF-8 are all refused, so the value is not
  // trimmed.
  for (const char* value : {"", "0", "true", " 1", "1 ", "11", "\xff"}) {
    support::testing::ScopedEnv env;
    env.set("ZORVANE_PREVIEW", value);
    Body body;
    auto ended = body.run({"push", "p.zvpkg"});
    EXPECT_EQ(ended.status, 1) << value;
    EXPECT_EQ(body.err.str(),
              "hint: Set ZORVANE_PREVIEW=1 to enable preview features\n"
              "error: 'push' is not yet available (preview feature)\n")
        << value;
  }
  // With the gate open the flow runs: keep it away from the real configuration and token.
  support::testing::TempDir home;
  support::testing::ScopedEnv env;
  env.set("ZORVANE_PREVIEW", "1");
  env.set("HOME", home.path.string());
  env.set("RIDEVAZ_API_TOKEN", std::nullopt);
  Body body;
  body.run({"push", "p.zvpkg"});
  // Just the absence of the gate's message is checked; how the push itself ends is left open.
  EXPECT_EQ(body.err.str().find("preview"), std::string::npos) << body.err.str();
}

TEST(MainBody, UsageHelpAndVersionEndNormally) {
  Body usage;
  // Giving --world twice is a usage error: status 2 and, unlike a failed command, an ordinary
  // return from main.
  auto ended = usage.run({"plan", "--world", "a", "--world", "b"});
  EXPECT_EQ(ended.status, 2);
  EXPECT_FALSE(ended.at_once);
  EXPECT_EQ(usage.out.str(), "");

  Body version;
  ended = version.run({"--version"});
  EXPECT_EQ(ended.status, 0);
  EXPECT_FALSE(ended.at_once);
  EXPECT_EQ(version.out.str(), "zvpkg 0.1.0\n");
  EXPECT_EQ(version.err.str(), "");
}

TEST(MainBody, OutputThatCannotBeWrittenIsAFailure) {
  // The help text is the output here, so a run that would otherwise succeed has to turn into a
  // failure once the stream refuses it.
  Refusing refusing;
  std::ostream out(&refusing);
  std::istringstream in;
  std::ostringstream err;
  zvpkg::Console console{in, out, err};
  auto runtime = *zvpkg::runtime::Runtime::start();
  auto ended = zvpkg::app::main_body(std::vector<std::string>{"--help"}, console, *runtime);
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(err.str(), "error: cannot write to standard output\n");
}

}  // namespace
