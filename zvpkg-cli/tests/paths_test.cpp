// The files each command resolves before it reads any, from its options and the environment.
#include "zvpkg-cli/paths.hpp"

#include <gtest/gtest.h>

#include "support/testing/env.hpp"

namespace {

using namespace zvpkg::cmd::package;
using namespace zvpkg::paths;
using support::testing::ScopedEnv;

// Calls `resolve` with the argument struct of each command and compares the whole path struct it
// returns, so a wrong field fails the check. The defaults come from ZORVANE_PACKAGE_DIR and HOME,
// so each test sets up a ScopedEnv before its first call. The tests go from no options at all,
// through the choice of package directory, to options that replace single paths.
TEST(CommandPaths, DefaultsLieInThePackageDirectory) {
  ScopedEnv env;
  env.set("ZORVANE_PACKAGE_DIR", "/srv/pk").set("HOME", "/home/op");
  const std::string inv = "/srv/pk/inventory.json";
  const std::string store = "/srv/pk/store";
  const std::string adm = "/srv/pk/admission.json";
  const std::string auth = "/srv/pk/authorization.json";
  const std::string acq = "/srv/pk/acquisition.json";
  EXPECT_EQ(resolve(PlanArgs{}), (PlanPaths{inv, store, adm, auth}));
  EXPECT_EQ(resolve(ApplyArgs{}),
            (ApplyPaths{inv, store, adm, auth, acq, "/srv/pk/acquire-cache"}));
  EXPECT_EQ(resolve(RenderNixosHandoffArgs{}), (HandoffPaths{inv, adm, auth, acq}));
  EXPECT_EQ(resolve(PkgListArgs{}), (RegistryPaths{inv, adm, auth}));
  EXPECT_EQ(resolve(ShowArgs{}), (HandoffPaths{inv, adm, auth, acq}));
  EXPECT_EQ(resolve(RegisterArgs{}), (RegisterPaths{inv, store}));
  EXPECT_EQ(resolve(CertifyArgs{}), (CertifyPaths{inv, adm}));
  EXPECT_EQ(resolve(AuthorizeArgs{}), (RegistryPaths{inv, adm, auth}));
}

TEST(CommandPaths, PackageDirectoryFromTheEnvironment) {
  struct Case {
    std::optional<std::string> package_dir;
    std::optional<std::string> home;
    std::string inventory;
    std::string store;
    std::string admission;
  };
  // A trailing slash leaves no doubled separator. A variable that is set but empty still counts as
  // given and yields bare relative names; only an unset one falls back to HOME.
  const std::vector<Case> cases = {
      {"/srv/pk/", "/home/op", "/srv/pk/inventory.json", "/srv/pk/store", "/srv/pk/admission.json"},
      {"", "/home/op", "inventory.json", "store", "admission.json"},
      {std::nullopt, "/home/op", "/home/op/.local/share/zorvane/packages/inventory.json",
       "/home/op/.local/share/zorvane/packages/store",
       "/home/op/.local/share/zorvane/packages/admission.json"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("ZORVANE_PACKAGE_DIR", c.package_dir).set("HOME", c.home);
    const ApplyPaths paths = resolve(ApplyArgs{});
    EXPECT_EQ(paths.inventory, c.inventory);
    EXPECT_EQ(paths.store, c.store);
    EXPECT_EQ(paths.admission, c.admission);
  }
}

// Registries that are not given follow the parent of the inventory option, while the store stays
// in the package directory.
TEST(CommandPaths, OptionsAreTakenAsTyped) {
  ScopedEnv env;
  env.set("ZORVANE_PACKAGE_DIR", "/srv/pk");
  // A bare file name: the registries and the cache in the working directory.
  EXPECT_EQ(resolve(ApplyArgs{.inventory = "inventory.json"}),
            (ApplyPaths{"inventory.json", "/srv/pk/store", "admission.json", "authorization.json",
                        "acquisition.json", "acquire-cache"}));
  // --admission moves only the admission registry.
  EXPECT_EQ(resolve(PkgListArgs{.inventory = "/a/inventory.json", .admission = "/b/adm.json"}),
            (RegistryPaths{"/a/inventory.json", "/b/adm.json", "/a/authorization.json"}));
  // The trailing slash does not make `pk/` the parent: `pk` is its last component and the parent
  // is empty, so the other two names stay bare.
  EXPECT_EQ(resolve(ShowArgs{.inventory = "pk/", .admission = "/b/adm.json"}),
            (HandoffPaths{"pk/", "/b/adm.json", "authorization.json", "acquisition.json"}));
  // Empty texts are given paths: the inventory has no parent, the admission registry is "".
  EXPECT_EQ(resolve(AuthorizeArgs{.inventory = "", .admission = ""}),
            (RegistryPaths{"", "", "./authorization.json"}));
  // The root has no parent either, so the result is the same "./" prefix as for the empty text.
  EXPECT_EQ(resolve(CertifyArgs{.inventory = "/"}), (CertifyPaths{"/", "./admission.json"}));
  // The doubled slash stays in the inventory as typed but is gone from the parent `x`. The empty
  // store is kept, not replaced by the default.
  EXPECT_EQ(resolve(PlanArgs{.store_dir = "", .inventory = "x//inv.json"}),
            (PlanPaths{"x//inv.json", "", "x/admission.json", "x/authorization.json"}));
  EXPECT_EQ(resolve(RegisterArgs{.store_dir = "st/"}),
            (RegisterPaths{"/srv/pk/inventory.json", "st/"}));
  // The output option has no influence on the paths that are read.
  EXPECT_EQ(resolve(RenderNixosHandoffArgs{.inventory = "/x/inventory.json", .output = "/y/h.nix"}),
            (HandoffPaths{"/x/inventory.json", "/x/admission.json", "/x/authorization.json",
                          "/x/acquisition.json"}));
}

}  // namespace
