// Path text rules and the default paths of the package directory.
#include "zorvane-core/package/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/testing/env.hpp"
#include "zorvane-core/package/acquire.hpp"
#include "zorvane-core/package/install.hpp"

namespace {

namespace paths = zorvane_core::package::paths;
namespace install = zorvane_core::package::install;
namespace acquire = zorvane_core::package::acquire;
using support::testing::ScopedEnv;

TEST(PathRules, ParentIsThePathWithoutItsLastComponent) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  };
  // nullopt means there is no component to remove, as in "" or "/", while "" is the parent of a
  // single relative name. A "." inside or at the end is passed over, so "a/b/." gives "a", but a
  // leading one counts: "./inventory.json" gives ".".
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"inventory.json", ""},
      {"pk/", ""},  // not "pk": a trailing "/" ends no component
      {"pk/inventory.json", "pk"},
      {"/srv/pk/inventory.json", "/srv/pk"},
      {"/inventory.json", "/"},
      {"/srv/pk/", "/srv"},
      {"pk//inventory.json", "pk"},
      {"a/./b", "a"},
      {"a/b/.", "a"},
      {".", ""},
      {"./inventory.json", "."},
      {"/./inventory.json", "/"},
      {"..", ""},
      {"../inventory.json", ".."},
  };
  for (const auto& c : cases) {
    auto parent = paths::parent(c.path);
    // Converts the result to a string first, so that both sides are the same optional type and a
    // missing parent differs from an empty one.
    EXPECT_EQ(parent ? std::optional<std::string>(*parent) : std::nullopt, c.parent) << c.path;
  }
}

TEST(PathRules, JoinAddsOneSlashOnlyWhereNeeded) {
  // An empty directory adds no slash, since "/admission.json" would move the file from the current
  // directory to the root.
  EXPECT_EQ(paths::join("", "admission.json"), "admission.json");
  EXPECT_EQ(paths::join("pk", "admission.json"), "pk/admission.json");
  EXPECT_EQ(paths::join("pk/", "admission.json"), "pk/admission.json");
  EXPECT_EQ(paths::join("/", "admission.json"), "/admission.json");
  // Existing slashes are kept as they are; join() does not tidy the path it is given.
  EXPECT_EQ(paths::join("pk//", "admission.json"), "pk//admission.json");
  EXPECT_EQ(paths::join(".", "admission.json"), "./admission.json");
}

TEST(PathRules, AcquisitionFilesLieBesideTheInventory) {
  struct Case {
    std::string inventory;
    std::string registry;
    std::string cache;
  };
  // "" and "/" have no parent, so "." takes its place and shows in the result. "inventory.json"
  // has the empty parent, which adds nothing. "pk/sub/" resolves beside "sub", because the
  // trailing slash is ignored.
  const std::vector<Case> cases = {
      {"/srv/pk/inventory.json", "/srv/pk/acquisition.json", "/srv/pk/acquire-cache"},
      {"inventory.json", "acquisition.json", "acquire-cache"},
      {"", "./acquisition.json", "./acquire-cache"},
      {"/", "./acquisition.json", "./acquire-cache"},
      {"/inventory.json", "/acquisition.json", "/acquire-cache"},
      {"pk/", "acquisition.json", "acquire-cache"},
      {"pk/sub/", "pk/acquisition.json", "pk/acquire-cache"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acquire::default_acquisition_registry_path(c.inventory), c.registry) << c.inventory;
    EXPECT_EQ(acquire::default_acquire_cache_dir(c.inventory), c.cache) << c.inventory;
  }
}

// Returns a copy, because a later getpwuid() call may overwrite the entry it points to.
std::string account_home() {
  struct passwd* entry = ::getpwuid(::getuid());
  return entry == nullptr ? "/tmp" : entry->pw_dir;
}

TEST(PackageDirectory, FromTheEnvironmentReadAtEveryCall) {
  const std::string account = account_home() + "/.local/share/zorvane/packages";
  struct Case {
    std::optional<std::string> package_dir;
    std::optional<std::string> home;
    std::string expected;
  };
  // ZORVANE_PACKAGE_DIR comes first, then HOME, then the account's home directory. An empty HOME
  // still counts as set and gives a relative path, whereas one that is not UTF-8 is passed over.
  const std::vector<Case> cases = {
      {"/srv/pk", "/home/op", "/srv/pk"},
      {"/srv/pk/", std::nullopt, "/srv/pk/"},
      {"", "/home/op", ""},  // set, even empty: the current directory
      {"\xff", "/home/op", "/home/op/.local/share/zorvane/packages"},  // not UTF-8: as unset
      {std::nullopt, "/home/op", "/home/op/.local/share/zorvane/packages"},
      {std::nullopt, "/home/op/", "/home/op/.local/share/zorvane/packages"},
      {std::nullopt, "", ".local/share/zorvane/packages"},
      {std::nullopt, "\xff", account},
      {std::nullopt, std::nullopt, account},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("ZORVANE_PACKAGE_DIR", c.package_dir).set("HOME", c.home);
    const std::string label = c.package_dir.value_or("(unset)") + " " + c.home.value_or("(unset)");
    EXPECT_EQ(install::dirs_or_fallback(), c.expected) << label;
    EXPECT_EQ(install::default_store_path(), paths::join(c.expected, "store")) << label;
    EXPECT_EQ(install::default_inventory_path(), paths::join(c.expected, "inventory.json"))
        << label;
  }
  // Uses literal paths, so joining is checked without paths::join on the expected side. The
  // variable changes between calls, so a directory remembered from the first call would fail here.
  ScopedEnv env;
  env.set("ZORVANE_PACKAGE_DIR", "/srv/pk");
  EXPECT_EQ(install::default_inventory_path(), "/srv/pk/inventory.json");
  EXPECT_EQ(install::default_store_path(), "/srv/pk/store");
  env.set("ZORVANE_PACKAGE_DIR", "");
  EXPECT_EQ(install::default_inventory_path(), "inventory.json");
  EXPECT_EQ(install::default_store_path(), "store");
}

// Without HOME and without an account entry the package directory is under "/tmp". The lookup
// runs in a child that has taken a user id with no entry.
TEST(PackageDirectory, WithoutHomeOrAccountEntryUnderTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to take another user id";
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Empties the output buffers before the fork, so the child does not start with a copy of pending
  // output.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit; returning would run the rest of the tests a second time.
  // Codes 2 and 3 tell a failed change of user from a failed write.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::unsetenv("HOME");
    ::unsetenv("ZORVANE_PACKAGE_DIR");
    // Changes the real id as well as the effective one, because an account lookup through getuid()
    // sees the real id.
    if (::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const std::string dir = install::dirs_or_fallback();
    const bool written =
        ::write(pipe_fds[1], dir.data(), dir.size()) == static_cast<ssize_t>(dir.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string dir;
  char buffer[256];
  // Reads until the end of the pipe, which arrives only because the parent has closed its own
  // write end. Reading before waitpid() also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) dir.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dir, "/tmp/.local/share/zorvane/packages");
}

}  // namespace
