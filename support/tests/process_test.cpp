#include "support/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/testing/env.hpp"
#include "support/testing/tree.hpp"

namespace fs = std::filesystem;
using support::process::ExitStatus;
using support::process::Input;
using support::process::Options;
using support::process::Output;
using support::process::ProcessError;
using support::process::run;
using support::process::spawn;
using support::testing::ScopedEnv;

namespace {

using Args = std::vector<std::string>;

// A standard stream of this process pointed elsewhere for one test, restored after it.
class ScopedStream {
 public:
  // A negative replacement closes the stream instead. The original stays open as a duplicate under
  // another number, which the destructor copies back over whatever then stands at the stream's
  // number.
  ScopedStream(int stream, int replacement) : stream_(stream), saved_(::dup(stream)) {
    if (replacement >= 0) {
      ::dup2(replacement, stream);
    } else {
      ::close(stream);
    }
  }
  ~ScopedStream() {
    ::dup2(saved_, stream_);
    ::close(saved_);
  }

 private:
  int stream_;
  int saved_;
};

void make_executable(const fs::path& path) {
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto done = run(Args{"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->out, "out");
  EXPECT_EQ(done->err, "err");
  EXPECT_FALSE(done->status.success());
  EXPECT_EQ(done->status.exit_code(), 3);
  EXPECT_EQ(done->status.signal(), std::nullopt);
}

// Arguments reach the program as they are: nothing is expanded, split or quoted.
TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  // printf repeats its format while arguments are left, so six arguments give six bracketed lines,
  // the empty one included as [].
  auto done = run(Args{"printf", "[%s]\\n", "a b", "$HOME", "*", "'q'", "x;y", ""});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->out, "[a b]\n[$HOME]\n[*]\n['q']\n[x;y]\n[]\n");
  EXPECT_TRUE(done->status.success());
}

TEST(Process, SignalDeathIsNotAnExitCode) {
  // $$ is the shell's own process id, so it ends itself by the signal; exit_code is then empty
  // rather than a shell-style 128 + 15.
  auto done = run(Args{"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status.exit_code(), std::nullopt);
  EXPECT_EQ(done->status.signal(), SIGTERM);
  EXPECT_FALSE(done->status.success());
}

TEST(Process, NotFoundIsToldApartFromOtherStartFailures) {
  support::testing::Tree tree;
  tree.file("plain/tool", "#!/bin/sh\n");  // not executable
  tree.file("bad/tool", "not a program\n");
  make_executable(tree.root / "bad/tool");
  ScopedEnv env;
  env.set("PATH", (tree.root / "plain").string());

  struct Case {
    std::string program;
    ProcessError::Kind kind;
    int code;
  };
  // The empty name counts as not found. A name with a slash goes straight to that file, so those
  // entries do not depend on PATH; a directory named that way is refused with EACCES.
  const Case cases[] = {
      {"zv-no-such-program", ProcessError::Kind::NotFound, ENOENT},
      {(tree.root / "missing").string(), ProcessError::Kind::NotFound, ENOENT},
      {"", ProcessError::Kind::NotFound, ENOENT},
      {"tool", ProcessError::Kind::Start, EACCES},  // found on PATH, but may not be executed
      {(tree.root / "plain/tool").string(), ProcessError::Kind::Start, EACCES},
      {(tree.root / "bad/tool").string(), ProcessError::Kind::Start, ENOEXEC},
      {tree.root.string(), ProcessError::Kind::Start, EACCES},
  };
  for (const Case& c : cases) {
    auto done = run(Args{c.program});
    ASSERT_FALSE(done) << c.program;
    EXPECT_EQ(done.error().kind, c.kind) << c.program;
    EXPECT_EQ(done.error().system.code, c.code) << c.program << ": " << done.error().message();
    EXPECT_EQ(done.error().program, c.program);
  }
  EXPECT_EQ(run(Args{"zv-no-such-program"}).error().message(),
            "program not found: zv-no-such-program");
  EXPECT_EQ(run(Args{"tool"}).error().message(), "cannot start tool: Permission denied");
  EXPECT_EQ(run(Args{}).error().kind, ProcessError::Kind::Start);
}

TEST(Process, FindsProgramsOnThePathAsExecvpDoes) {
  support::testing::Tree tree;
  tree.file("a/tool", "#!/bin/sh\necho a\n");  // not executable: passed over
  tree.dir("b/tool");                          // a directory: passed over
  tree.file("c/tool", "#!/bin/sh\necho c\n");
  tree.file("d/tool", "#!/bin/sh\necho d\n");
  make_executable(tree.root / "c/tool");
  make_executable(tree.root / "d/tool");
  const std::string a = (tree.root / "a").string(), b = (tree.root / "b").string(),
                    c = (tree.root / "c").string(), d = (tree.root / "d").string();

  struct Case {
    std::string path;
    std::optional<fs::path> found;
    int code;
  };
  // The search goes on past an entry that cannot be run. With a:b:c:d, a/tool lacks the execute
  // bit and b/tool is a directory, so c/tool wins over d/tool. With a:b alone the refusal is
  // remembered, and EACCES is reported rather than ENOENT.
  const Case cases[] = {
      {a + ":" + b + ":" + c + ":" + d, tree.root / "c/tool", 0},
      {d + ":" + c, tree.root / "d/tool", 0},
      {(tree.root / "none").string() + ":" + c, tree.root / "c/tool", 0},
      {a + ":" + b, std::nullopt, EACCES},
      {(tree.root / "none").string(), std::nullopt, ENOENT},
  };
  for (const Case& k : cases) {
    ScopedEnv env;
    env.set("PATH", k.path);
    auto found = support::process::find_program("tool");
    if (k.found) {
      ASSERT_TRUE(found) << k.path;
      EXPECT_EQ(*found, *k.found) << k.path;
    } else {
      ASSERT_FALSE(found) << k.path;
      EXPECT_EQ(found.error().code, k.code) << k.path;
    }
  }
  {
    ScopedEnv env;
    env.set("PATH", a + ":" + c);
    auto done = run(Args{"tool"});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->out, "c\n");
  }
  // A name with a slash is taken as it is, without looking at PATH.
  EXPECT_EQ(*support::process::find_program("./tool"), fs::path("./tool"));
}

// A child that fills one pipe while the parent would be reading the other would stall for good
// if the two were read one after the other.
TEST(Process, ChattyChildOnBothStreamsDoesNotDeadlock) {
  ::alarm(120);  // a deadlock ends the test instead of hanging the suite
  // Each of the three bursts is far more than a Linux pipe holds by default (65536 bytes), so the
  // child gets on only while both streams are being drained. The sizes add up to 3000000 on stdout
  // and 2 * 1000000 on stderr.
  auto done = run(Args{"sh", "-c",
                       "head -c 1000000 /dev/zero >&2; head -c 3000000 /dev/zero; "
                       "head -c 1000000 /dev/zero >&2"});
  ::alarm(0);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->out.size(), 3000000u);
  EXPECT_EQ(done->err.size(), 2000000u);
}

TEST(Process, StreamsCanBeInheritedOrDiscarded) {
  support::testing::Tree tree;
  const fs::path file = tree.root / "stream";
  {
    support::files::Fd sink(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // dup2 makes a copy without close-on-exec, so the child can inherit stream 1 though sink
    // itself is closed on exec.
    ScopedStream out(STDOUT_FILENO, sink.get());
    auto done = run(Args{"sh", "-c", "printf inherited; printf lost >&2"},
                    Options{Input::Null, Output::Inherit, Output::Null});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->out, "");
    EXPECT_EQ(done->err, "");
  }
  EXPECT_EQ(*support::files::read_file(file), "inherited");

  // Standard input: the null device, or this process's own.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Five bytes fit in the pipe, so this does not block with nobody reading. The write end is
  // closed next, or the cat that inherits the pipe would never see its end.
  ASSERT_EQ(::write(ends[1], "typed", 5), 5);
  ::close(ends[1]);
  {
    ScopedStream in(STDIN_FILENO, ends[0]);
    // The order of the two runs matters: if this cat got the process's own input, it would eat
    // "typed" and the second would find nothing.
    auto null = run(Args{"cat"});
    ASSERT_TRUE(null) << null.error().message();
    EXPECT_EQ(null->out, "");
    auto inherited = run(Args{"cat"}, Options{.in = Input::Inherit});
    ASSERT_TRUE(inherited) << inherited.error().message();
    EXPECT_EQ(inherited->out, "typed");
  }
  ::close(ends[0]);
}

// With standard streams of this process closed, new pipes take their numbers; placing them in
// the child must not overwrite one with another.
TEST(Process, CapturesWhenThisProcessHasStandardStreamsClosed) {
  // Lives outside the block so that the checks run once the destructors have put the streams back
  // and a failure message can be printed.
  std::optional<std::expected<support::process::Finished, ProcessError>> done;
  {
    ScopedStream in(STDIN_FILENO, -1);
    ScopedStream out(STDOUT_FILENO, -1);
    done = run(Args{"sh", "-c", "printf lost; printf kept >&2"},
               Options{Input::Null, Output::Null, Output::Capture});
  }
  ASSERT_TRUE(*done) << (*done).error().message();
  EXPECT_EQ((*done)->err, "kept");
  EXPECT_EQ((*done)->out, "");
}

TEST(Process, ChildGetsOnlyTheStandardStreams) {
  // Open without close-on-exec, as a library might leave a descriptor.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The copy made by dup2 has no close-on-exec either, so both numbers would show up in the
  // listing unless they are closed for the child.
  ASSERT_EQ(::dup2(leaked, 57), 57);
  auto done = run(Args{"ls", "/proc/self/fd"});
  ::close(57);
  ::close(leaked);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->out, "0\n1\n2\n3\n");  // 3: the directory that ls is reading
}

TEST(Process, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // Ignored signals and the blocked mask survive exec, whereas handlers fall back to the default,
  // so both have to be undone before the program starts.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {
  }, old_usr1{};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  auto done = run(Args{"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A child that carries on the start state gets the dispositions and the mask of the moment it
// was taken, however they changed since, and the descriptors then open, but none opened since
// nor one marked close-on-exec.
TEST(Process, ChildCarriesOnTheStartStateWhenAsked) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_hup {};
  ::sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  const int handed = ::open("/dev/null", O_RDONLY);
  const int private_one = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(handed, 0);
  ASSERT_GE(private_one, 0);
  const support::process::StartState state = support::process::StartState::capture();
  // This thread's state at the capture, as /proc shows it.
  std::string own;
  {
    auto status = support::files::read_file("/proc/thread-self/status");
    ASSERT_TRUE(status);
    for (std::string_view key : {"SigBlk:", "SigIgn:"}) {
      const std::size_t at = status->find(key);
      ASSERT_NE(at, std::string::npos);
      own += status->substr(at, status->find('\n', at) + 1 - at);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ASSERT_EQ(::dup2(handed, 58), 58);  // opened since, without close-on-exec
  EXPECT_TRUE(state.ignored(SIGHUP));
  EXPECT_TRUE(state.blocked(SIGUSR2));
  EXPECT_NE(std::find(state.descriptors.begin(), state.descriptors.end(), handed),
            state.descriptors.end());
  EXPECT_EQ(std::find(state.descriptors.begin(), state.descriptors.end(), private_one),
            state.descriptors.end());

  const Args signals = {"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"};
  auto carried = run(signals, {.inherit = &state});
  auto clean = run(signals);
  const Args descriptors = {"readlink", fmt::format("/proc/self/fd/{}", handed),
                            fmt::format("/proc/self/fd/{}", private_one), "/proc/self/fd/58"};
  auto kept = run(descriptors, {.inherit = &state});
  ::close(58);
  ::close(handed);
  ::close(private_one);
  ASSERT_TRUE(carried && clean && kept);
  EXPECT_EQ(carried->out, own);
  EXPECT_NE(own, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(clean->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(kept->out, "/dev/null\n");
  EXPECT_EQ(kept->status.exit_code(), 1);  // readlink: the others are not there
}

// A bound keeps the first bytes of each stream and counts all; a copy takes all of standard
// output. A copy that cannot be written fails the wait, after the child ran to its end and was
// reaped.
TEST(Process, CapturesCanBeBoundedCopiedAndStillReap) {
  const Args chatty = {"sh", "-c", "yes out | head -c 300000; yes err | head -c 5000 >&2"};
  support::testing::Tree tree;
  tree.file("copy", "");
  support::files::Fd copy(::open((tree.root / "copy").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(copy);
  auto done = run(chatty, {.keep = 7, .copy_out = copy.get()});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->out, "out\nout");
  EXPECT_EQ(done->err, "err\nerr");
  EXPECT_EQ(done->out_bytes, 300000u);
  EXPECT_EQ(done->err_bytes, 5000u);
  EXPECT_EQ(fs::file_size(tree.root / "copy"), 300000u);
  EXPECT_TRUE(done->status.success());

  support::files::Fd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto child = spawn(chatty, {.keep = 7, .copy_out = read_only.get()});
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = child->pid();
  auto failed = child->wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProcessError::Kind::Copy);
  EXPECT_EQ(failed.error().message(), "cannot write the output of sh: Bad file descriptor");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped already
  EXPECT_EQ(errno, ECHILD);
}

void on_alarm(int) {}

// Waiting goes on through signals that interrupt the system calls (a handler installed without
// SA_RESTART).
TEST(Process, SignalsDoNotCutTheWaitShort) {
  struct sigaction action {
  }, old{};
  // A handler that does nothing is still needed: an ignored signal would not interrupt a system
  // call, and the default for SIGALRM would end the process. sa_flags is zero, so SA_RESTART is
  // not set.
  action.sa_handler = on_alarm;
  ::sigaction(SIGALRM, &action, &old);
  // 5000 microseconds, so about sixty signals fall into the 0.3 seconds of the first script. The
  // timer is stopped before the old action returns, or a late SIGALRM could kill the process.
  itimerval every_5ms{{0, 5000}, {0, 5000}}, off{};
  ::setitimer(ITIMER_REAL, &every_5ms, nullptr);

  auto done = run(Args{"sh", "-c", "sleep 0.2; printf a; sleep 0.1; printf b >&2"});
  auto child = spawn(Args{"sleep", "0.2"}, Options{.out = Output::Null, .err = Output::Null});
  ASSERT_TRUE(child);
  auto waited = child->wait();

  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->out, "a");
  EXPECT_EQ(done->err, "b");
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_TRUE(waited->status.success());
}

TEST(Process, TryWaitReportsTheEndWithoutBlocking) {
  auto child = spawn(Args{"sh", "-c", "sleep 0.3; exit 4"},
                     Options{.out = Output::Inherit, .err = Output::Inherit});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_GT(child->pid(), 0);
  int polls = 0;
  std::optional<ExitStatus> status;
  // The bound is 1000 * 20 ms = 20 s. A script of 0.3 s takes about 15 polls; a try_wait that
  // blocked would deliver the status in the first, and polls would be 1.
  for (; polls < 1000 && !status; ++polls) {
    auto checked = child->try_wait();
    ASSERT_TRUE(checked) << checked.error().message();
    status = *checked;
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(status);
  EXPECT_GT(polls, 3);
  EXPECT_EQ(status->exit_code(), 4);
  // Asking again, or waiting, gives the same status.
  EXPECT_EQ((*child->try_wait())->raw, status->raw);
  // The system hands out a child's status once, so later calls must answer from what was kept.
  EXPECT_EQ(child->wait()->status.raw, status->raw);
}

// Polling a capturing child takes in its output as it comes, so more than a pipe holds gets
// through while the parent only polls.
TEST(Process, TryWaitKeepsCapturedOutputFlowing) {
  auto child = spawn(Args{"sh", "-c", "head -c 2000000 /dev/zero; printf end >&2"});
  ASSERT_TRUE(child) << child.error().message();
  std::optional<ExitStatus> status;
  // If polling did not read, head would block on the full pipe and the child would still be
  // running after 3000 * 5 ms = 15 s, which the ASSERT below reports.
  for (int polls = 0; polls < 3000 && !status; ++polls) {
    auto checked = child->try_wait();
    ASSERT_TRUE(checked) << checked.error().message();
    status = *checked;
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(status) << "the child never ended";
  // Must return what the earlier polls took in, along with anything still in the pipes.
  auto done = child->wait();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->out.size(), 2000000u);
  EXPECT_EQ(done->err, "end");
}

}  // namespace
