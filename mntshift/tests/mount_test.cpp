// Mounts placed for real, each run inside its own private mount namespace over a scratch tmpfs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace mntshift_test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Shell helpers for the checks: `state` prints "<path> mount|dir rw|ro" for each path, `files`
// the sorted entries below a folder, `group` the peer group of the mount at a path.
const char* const kPrelude = R"sh(
state() {
  for p in "$@"; do
    if mountpoint -q "$p"; then m=mount; else m=dir; fi
    if touch "$p/.probe" 2>/dev/null; then rm -f "$p/.probe"; w=rw; else w=ro; fi
    echo "$p $m $w"
  done
}
files() { (cd "$1" && find . -mindepth 1 | sort); }
group() {
  awk -v p="$1" '$5 == p { for (i = 7; $i != "-"; i++) if ($i ~ /^shared:/) print $i }' \
    /proc/self/mountinfo
}
)sh";

struct Placed {
  int status = -1;
  std::string out;
  std::string err;
  std::string check;
};

class MountNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason_.clear();
    if (::geteuid() != 0) {
      skip_reason_ = "creating mounts needs root";
      return;
    }
    char dir[] = "/tmp/mntshift-probe-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      skip_reason_ = "no scratch folder";
      return;
    }
    Outcome probe = run_program("unshare", {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                            "mount -t tmpfs probe \"$0\"", dir});
    fs::remove(dir);
    if (probe.status != 0) {
      skip_reason_ = "cannot mount tmpfs in a private mount namespace: " + probe.err;
    }
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    char dir[] = "/tmp/mntshift-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    host_ = dir;
    fs::create_directory(host_ / "w");
  }

  void TearDown() override {
    if (!host_.empty()) fs::remove_all(host_);
  }

  // The scratch folder as the namespace sees it: "$W" in the scripts, "{W}" in expectations.
  std::string work() const { return (host_ / "w").string(); }

  std::string expand(const std::string& text) const { return replace_all(text, "{W}", work()); }

  // Runs `setup`, then `command` with its output captured, then `check`, all in one new mount
  // namespace in which "$W" is a fresh tmpfs and "$M" the program.
  Placed run(const std::string& setup, const std::string& command, const std::string& check) {
    std::string script = std::string("set -e\nH=\"$0\"; M=\"$1\"; W=\"$H/w\"\n") + kPrelude +
                         "mount -t tmpfs work \"$W\"\n" + setup + "\nset +e\n{ " + command +
                         "\n} >\"$H/out\" 2>\"$H/err\"\n" + "echo $? >\"$H/rc\"\n{ " + check +
                         "\n} >\"$H/check\" 2>&1\n";
    Outcome shell = run_program("unshare", {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                            script, host_.string(), program_path()});
    EXPECT_EQ(shell.status, 0) << "setup failed: " << shell.err;
    Placed result;
    result.status = std::atoi(read_file(host_ / "rc").c_str());
    result.out = read_file(host_ / "out");
    // Some kernels end their messages with a newline of their own; the line then has two.
    result.err = replace_all(read_file(host_ / "err"), "\n\n", "\n");
    result.check = read_file(host_ / "check");
    return result;
  }

  void expect(const Placed& run, int status, const std::string& out, const std::string& err,
              const std::string& check) const {
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.out, expand(out));
    EXPECT_EQ(run.err, expand(err));
    EXPECT_EQ(run.check, expand(check));
  }

  static inline std::string skip_reason_;
  fs::path host_;
};

TEST_F(MountNamespace, CreatesNewMountWithOptionsAndReadOnly) {
  Placed ro = run("mkdir \"$W/t\"", "\"$M\" -f tmpfs -o size=1m,mode=0750 --read-only \"$W/t\"",
                  "state \"$W/t\"; stat -c %a \"$W/t\"; findmnt -rn -o FSTYPE,SIZE \"$W/t\"");
  expect(ro, 0,
         "Attaching mount at {W}/t\nMoving single attached mount\n"
         "Setting key(size) with val(1m)\nSetting key(mode) with val(0750)\n",
         "Requesting filesystem type tmpfs\nMount options requested: size=1m,mode=0750\n"
         "Creating read-only mount\n",
         "{W}/t mount ro\n750\ntmpfs 1M\n");

  // A blank before a flag is skipped: " ro" asks for a read-only superblock under a writable mount.
  Placed flag = run("mkdir \"$W/t\"", "\"$M\" --filesystem tmpfs --options ' ro,size=2m' \"$W/t\"",
                    "state \"$W/t\"; findmnt -rn -o SIZE,VFS-OPTIONS \"$W/t\"");
  expect(flag, 0,
         "Attaching mount at {W}/t\nMoving single attached mount\n"
         "Setting key(ro) with val((empty))\nSetting key(size) with val(2m)\n",
         "Requesting filesystem type tmpfs\nMount options requested:  ro,size=2m\n",
         "{W}/t mount ro\n2M rw,relatime\n");
}

// A source tree: a tmpfs at src with a file, and a second tmpfs at src/sub with a file.
const char* const kSourceTree =
    "mkdir \"$W/src\" \"$W/t\"\nmount -t tmpfs src \"$W/src\"\ntouch \"$W/src/top\"\n"
    "mkdir \"$W/src/sub\"\nmount -t tmpfs sub \"$W/src/sub\"\ntouch \"$W/src/sub/inner\"";

TEST_F(MountNamespace, ClonesSingleMount) {
  Placed single = run(kSourceTree, "\"$M\" -d \"$W/src\" \"$W/t\"",
                      "state \"$W/t\" \"$W/t/sub\" \"$W/src\"; files \"$W/t\"");
  expect(single, 0, "Attaching mount {W}/src -> {W}/t\nCreating single detached mount\n",
         "Creating anonymous mount\n",
         "{W}/t mount rw\n{W}/t/sub dir rw\n{W}/src mount rw\n./sub\n./top\n");
}

TEST_F(MountNamespace, ClonesWholeTreeReadOnly) {
  // Read-only reaches every mount of the copied tree; the source stays writable.
  Placed tree = run(kSourceTree, "\"$M\" --detached --tree --read-only \"$W/src\" \"$W/t\"",
                    "state \"$W/t\" \"$W/t/sub\" \"$W/src\" \"$W/src/sub\"; files \"$W/t\"");
  expect(tree, 0, "Attaching mount {W}/src -> {W}/t\nCreating recursive detached mount\n",
         "Creating anonymous mount\nUsing entire mount tree\nCreating read-only mount\n",
         "{W}/t mount ro\n{W}/t/sub mount ro\n{W}/src mount rw\n{W}/src/sub mount rw\n"
         "./sub\n./sub/inner\n./top\n");

  // Without the tree only the top mount is copied, and it alone turns read-only.
  Placed single =
      run(kSourceTree, "\"$M\" -d --read-only \"$W/src\" \"$W/t\"", "state \"$W/t\" \"$W/src\"");
  expect(single, 0, "Attaching mount {W}/src -> {W}/t\nCreating single detached mount\n",
         "Creating anonymous mount\nCreating read-only mount\n",
         "{W}/t mount ro\n{W}/src mount rw\n");
}

TEST_F(MountNamespace, MovesMount) {
  const char* setup =
      "mkdir \"$W/src\" \"$W/t\"\nmount -t tmpfs src \"$W/src\"\ntouch \"$W/src/f\"";
  Placed move =
      run(setup, "\"$M\" -m \"$W/src\" \"$W/t\"", "state \"$W/src\" \"$W/t\"; files \"$W/t\"");
  expect(move, 0, "Attaching mount {W}/src -> {W}/t\nMoving single attached mount\n",
         "Moving mount\n", "{W}/src dir rw\n{W}/t mount rw\n./f\n");

  Placed ro =
      run(setup, "\"$M\" --move --read-only \"$W/src\" \"$W/t\"", "state \"$W/src\" \"$W/t\"");
  expect(ro, 0, "Attaching mount {W}/src -> {W}/t\nMoving single attached mount\n",
         "Moving mount\nCreating read-only mount\n", "{W}/src dir rw\n{W}/t mount ro\n");
}

TEST_F(MountNamespace, MountsBeneathTopMount) {
  // The copy goes under the mount already at t: t still shows the top mount until it is unmounted.
  Placed beneath =
      run("mkdir \"$W/src\" \"$W/t\"\nmount -t tmpfs src \"$W/src\"\ntouch \"$W/src/under\"\n"
          "mount -t tmpfs top \"$W/t\"\ntouch \"$W/t/over\"",
          "\"$M\" -d -b \"$W/src\" \"$W/t\"",
          "files \"$W/t\"; umount \"$W/t\"; files \"$W/t\"; state \"$W/t\"");
  expect(beneath, 0, "Attaching mount {W}/src -> {W}/t\nCreating single detached mount\n",
         "Creating anonymous mount\nMounting beneath top mount\n",
         "./over\n./under\n{W}/t mount rw\n");
}

TEST_F(MountNamespace, SetsPeerGroup) {
  // b is a private bind of the shared a; setting the group makes it a's peer again.
  Placed peer =
      run("mkdir \"$W/a\" \"$W/b\"\nmount -t tmpfs a \"$W/a\"\nmount --make-shared \"$W/a\"\n"
          "mount --bind \"$W/a\" \"$W/b\"\nmount --make-private \"$W/b\"\n"
          "test -z \"$(group \"$W/b\")\"",
          "\"$M\" -p \"$W/a\" \"$W/b\"",
          "test -n \"$(group \"$W/a\")\" && test \"$(group \"$W/a\")\" = \"$(group \"$W/b\")\" "
          "&& echo same group");
  expect(peer, 0, "Attaching mount {W}/a -> {W}/b\nMoving single attached mount\n",
         "Setting peer group\n", "same group\n");
}

TEST_F(MountNamespace, ExclusiveCreation) {
  Placed fresh = run("mkdir \"$W/t\"", "\"$M\" -e -f tmpfs \"$W/t\"", "state \"$W/t\"");
  expect(fresh, 0, "Attaching mount at {W}/t\nMoving single attached mount\n",
         "Request exclusive superblock creation\nRequesting filesystem type tmpfs\n",
         "{W}/t mount rw\n");

  // sysfs has one superblock per network namespace: with one mounted, an exclusive one is refused.
  Placed reused = run("mkdir \"$W/sys\" \"$W/t\"\nmount -t sysfs sys \"$W/sys\"",
                      "\"$M\" --exclusive --filesystem sysfs \"$W/t\"", "state \"$W/t\"");
  expect(reused, 1, "Attaching mount at {W}/t\nMoving single attached mount\n",
         "Request exclusive superblock creation\nRequesting filesystem type sysfs\n"
         "Device or resource busy | mntshift: 303: do_fsconfig: w sysfs: reusing existing "
         "filesystem not allowed\n"
         "Device or resource busy | mntshift: 533: main: EXPERIMENTAL exclusive: fsconfig\n",
         "{W}/t dir rw\n");
}

TEST_F(MountNamespace, RefusedOptionLogsKernelMessageAndMountsNothing) {
  Placed bogus =
      run("mkdir \"$W/t\"", "\"$M\" -f tmpfs -o size=1m,bogus=1 \"$W/t\"", "state \"$W/t\"");
  expect(bogus, 1,
         "Attaching mount at {W}/t\nMoving single attached mount\n"
         "Setting key(size) with val(1m)\nSetting key(bogus) with val(1)\n",
         "Requesting filesystem type tmpfs\nMount options requested: size=1m,bogus=1\n"
         "Invalid argument | mntshift: 303: do_fsconfig: e tmpfs: Unknown parameter 'bogus'\n"
         "Invalid argument | mntshift: 522: main: fsconfig\n",
         "{W}/t dir rw\n");

  // A trailing comma gives an empty flag, which the kernel refuses too.
  Placed trailing = run("mkdir \"$W/t\"", "\"$M\" -f tmpfs -o size=1m, \"$W/t\"", "state \"$W/t\"");
  expect(trailing, 1,
         "Attaching mount at {W}/t\nMoving single attached mount\n"
         "Setting key(size) with val(1m)\nSetting key() with val((empty))\n",
         "Requesting filesystem type tmpfs\nMount options requested: size=1m,\n"
         "Invalid argument | mntshift: 303: do_fsconfig: e tmpfs: Unknown parameter ''\n"
         "Invalid argument | mntshift: 522: main: fsconfig\n",
         "{W}/t dir rw\n");

  // A key too long for the kernel is refused without a message: the failed read of the message
  // must not change the error both lines report.
  const std::string key(300, 'k');
  Placed silent =
      run("mkdir \"$W/t\"", "\"$M\" -f tmpfs -o " + key + " \"$W/t\"", "state \"$W/t\"");
  expect(silent, 1,
         "Attaching mount at {W}/t\nMoving single attached mount\nSetting key(" + key +
             ") with val((empty))\n",
         "Requesting filesystem type tmpfs\nMount options requested: " + key +
             "\nInvalid argument | mntshift: 303: do_fsconfig: EMPTY\n"
             "Invalid argument | mntshift: 522: main: fsconfig\n",
         "{W}/t dir rw\n");

  // A credential is never shown, neither in the notice nor in the progress line.
  Placed secret = run("mkdir \"$W/t\"", "\"$M\" -f tmpfs -o password=hunter2 \"$W/t\"", "true");
  expect(secret, 1,
         "Attaching mount at {W}/t\nMoving single attached mount\n"
         "Setting key(password) with val(***)\n",
         "Requesting filesystem type tmpfs\nMount options requested: password=***\n"
         "Invalid argument | mntshift: 303: do_fsconfig: e tmpfs: Unknown parameter 'password'\n"
         "Invalid argument | mntshift: 522: main: fsconfig\n",
         "");
}

TEST_F(MountNamespace, FailuresBeforeAttaching) {
  struct Case {
    std::string command;
    std::string out;
    std::string err;
  };
  const std::string typed = "Attaching mount at {W}/t\nMoving single attached mount\n";
  const std::vector<Case> cases = {
      {"cd \"$W\" && \"$M\" -m src \"$W/t\"",
       "Attaching mount src -> {W}/t\nMoving single attached mount\n",
       "Moving mount\nBad file descriptor | mntshift: 541: main: open_tree\n"},
      {"\"$M\" -m \"$W/src\" \"$W/missing\"", "Attaching mount {W}/src -> {W}/missing\n",
       "Moving mount\nNo such file or directory | mntshift: 474: main: openat\n"},
      {"\"$M\" -m -t \"$W/src\" \"$W/t\"",
       "Attaching mount {W}/src -> {W}/t\nMoving recursive attached mount\n",
       "Moving mount\nUsing entire mount tree\nInvalid argument | mntshift: 541: main: "
       "open_tree\n"},
      // The target is opened without following a symbolic link: nothing is mounted where it points.
      {"\"$M\" -m \"$W/src\" \"$W/link\"",
       "Attaching mount {W}/src -> {W}/link\nMoving single attached mount\n",
       "Moving mount\nInvalid argument | mntshift: 554: main: move_mount\n"},
      // A plain folder is not a mount that can be moved.
      {"\"$M\" -m \"$W/src/plain\" \"$W/t\"",
       "Attaching mount {W}/src/plain -> {W}/t\nMoving single attached mount\n",
       "Moving mount\nInvalid argument | mntshift: 554: main: move_mount\n"},
      {"\"$M\" -f nosuchfs \"$W/t\"", typed,
       "Requesting filesystem type nosuchfs\nNo such device | mntshift: 487: main: fsopen\n"},
      {"\"$M\" -f tmpfs -o size=1m,x= \"$W/t\"", typed + "Setting key(size) with val(1m)\n",
       "Requesting filesystem type tmpfs\nMount options requested: size=1m,x=\n"
       "Success | mntshift: 502: main: Invalid mount option format key without a value "
       "specified\n"},
      {"\"$M\" -f tmpfs -o delegate=\"$W/none\" \"$W/t\"", typed,
       "Requesting filesystem type tmpfs\nMount options requested: delegate={W}/none\n"
       "No such file or directory | mntshift: 510: main: Failed to open user namespace {W}/none\n"},
      // The namespace file is opened and handed over; tmpfs takes no delegation.
      {"\"$M\" -f tmpfs -o delegate=/proc/self/ns/user \"$W/t\"",
       typed + "EXPERIMENTAL: Delegating filesystems tmpfs to user namespace N\n",
       "Requesting filesystem type tmpfs\nMount options requested: delegate=/proc/self/ns/user\n"
       "Invalid argument | mntshift: 303: do_fsconfig: e tmpfs: Unknown parameter 'delegate'\n"
       "Invalid argument | mntshift: 522: main: fsconfig\n"},
  };
  const std::regex descriptor("user namespace [0-9]+\n");
  for (const Case& c : cases) {
    Placed result =
        run("mkdir -p \"$W/src/plain\" \"$W/t\"\nmount -t tmpfs src \"$W/src\"\n"
            "mkdir \"$W/src/plain\"\nln -s t \"$W/link\"",
            c.command, "state \"$W/t\"");
    SCOPED_TRACE(c.command);
    result.out = std::regex_replace(result.out, descriptor, "user namespace N\n");
    expect(result, 1, c.out, c.err, "{W}/t dir rw\n");
  }
}

// The mount system calls as the kernel sees them, with their flags in raw numbers: what the effects
// above cannot tell apart (close-on-exec flags, the fsconfig command of each element).
TEST_F(MountNamespace, SystemCallArguments) {
  if (run_program("sh", {"sh", "-c", "command -v strace"}).status != 0) {
    GTEST_SKIP() << "strace is not installed";
  }
  struct Row {
    std::string args;
    int status;
    std::string trace;
  };
  const std::string zero = "{attr_set=0, attr_clr=0, propagation=0, userns_fd=0}";
  const std::string ro = "{attr_set=0x1, attr_clr=0, propagation=0, userns_fd=0}";
  const std::vector<Row> rows = {
      {"-m \"$W/src\" \"$W/t\"", 0,
       "open_tree(-9, \"{W}/src\", 0x80000) = 4\n"
       "mount_setattr(4, \"\", 0x1000, " +
           zero +
           ", 32) = 0\n"
           "move_mount(4, \"\", 3, \"\", 0x44) = 0\n"},
      {"--move --read-only \"$W/src\" \"$W/t\"", 0,
       "open_tree(-9, \"{W}/src\", 0x80000) = 4\n"
       "mount_setattr(4, \"\", 0x1000, " +
           ro +
           ", 32) = 0\n"
           "move_mount(4, \"\", 3, \"\", 0x44) = 0\n"},
      {"-d -t --read-only \"$W/src\" \"$W/t\"", 0,
       "open_tree(-9, \"{W}/src\", 0x88001) = 4\n"
       "mount_setattr(4, \"\", 0x9000, " +
           ro +
           ", 32) = 0\n"
           "move_mount(4, \"\", 3, \"\", 0x44) = 0\n"},
      {"-d -b \"$W/src\" \"$W/t\"", 0,
       "open_tree(-9, \"{W}/src\", 0x80001) = 4\n"
       "mount_setattr(4, \"\", 0x1000, " +
           zero +
           ", 32) = 0\n"
           "move_mount(4, \"\", 3, \"\", 0x244) = 0\n"},
      // Both mounts are private, so the kernel refuses to join their groups.
      {"-p \"$W/src\" \"$W/t\"", 1,
       "open_tree(-9, \"{W}/src\", 0x80000) = 4\n"
       "mount_setattr(4, \"\", 0x1000, " +
           zero +
           ", 32) = 0\n"
           "move_mount(4, \"\", 3, \"\", 0x144) = -1 EINVAL (Invalid argument)\n"},
      {"-e -f tmpfs -o 'size=1m, ro' --read-only \"$W/t\"", 0,
       "fsopen(\"tmpfs\", 0x1) = 4\n"
       "fsconfig(4, 0x1, \"size\", \"1m\", 0) = 0\n"
       "fsconfig(4, 0, \"ro\", NULL, 0) = 0\n"
       "fsconfig(4, 0x8, NULL, NULL, 0) = 0\n"
       "fsmount(4, 0x1, 0x1) = 5\n"
       "mount_setattr(5, \"\", 0x1000, " +
           zero +
           ", 32) = 0\n"
           "move_mount(5, \"\", 3, \"\", 0x44) = 0\n"},
      {"-f tmpfs -o delegate=/proc/self/ns/user \"$W/t\"", 1,
       "fsopen(\"tmpfs\", 0x1) = 4\n"
       "fsconfig(4, 0x5, \"delegate\", NULL, 5) = -1 EINVAL (Invalid argument)\n"},
  };
  const std::regex padding(" += ");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    // The leak checker of a sanitized build refuses to run under a tracer.
    Placed traced =
        run("mkdir \"$W/src\" \"$W/t\"\nmount -t tmpfs src \"$W/src\"\nmount -t tmpfs top \"$W/t\"",
            "ASAN_OPTIONS=detect_leaks=0 strace -X raw -qq -e signal=none -o \"$H/trace\" "
            "-e trace=fsopen,fsconfig,fsmount,open_tree,mount_setattr,move_mount \"$M\" " +
                row.args,
            "cat \"$H/trace\"");
    EXPECT_EQ(traced.status, row.status);
    EXPECT_EQ(std::regex_replace(traced.check, padding, " = "), expand(row.trace));
  }
}

}  // namespace
}  // namespace mntshift_test
