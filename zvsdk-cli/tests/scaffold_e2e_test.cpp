// zvsdk new, then the author's next steps on the fresh project, through the built program.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "run_zvsdk.hpp"
#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zvsdk_test::run_zvsdk;

// Each test runs on a fixture of its own, so its projects lie in a fresh temporary directory.
class ScaffoldEndToEnd : public ::testing::Test {
 protected:
  support::testing::TempDir temp_{"zvsdk-new-e2e"};
  // Members are initialised in the order of declaration, so temp_ must stay above root_, which
  // copies its path.
  const fs::path root_ = temp_.path;
};

// Work and control projects check, and both their module and their agent pack.
TEST_F(ScaffoldEndToEnd, WorkAndControlProjectsCheckAndPack) {
  for (const std::string kind : {"work", "control"}) {
    SCOPED_TRACE(kind);
    const std::string project = (root_ / kind).string();
    const std::string module_dir = project + "/modules/my_module";

    auto made = run_zvsdk({"new", "--name", "planner", "--module-id", "my_module", "--module-kind",
                           kind, "--output", project});
    // Without a project the later steps have nothing to work on, so a failure here ends the test;
    // those steps use EXPECT, so one failing does not hide the next.
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "created project at " + project + "\n");
    EXPECT_EQ(made.err, "");

    // The module is named by its manifest file here and by its directory in the pack below, so
    // both spellings are exercised.
    auto checked = run_zvsdk({"check", "--module", module_dir + "/semantic-module.toml", "--agent",
                              project + "/agent.toml"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, "bundle valid\n");

    // The archive lies outside module_dir, so it is no part of its own input.
    const std::string module_pkg = project + "/module.zvpkg";
    auto packed = run_zvsdk({"pack", "--module", module_dir, "--output", module_pkg});
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.out, "native module package written to " + module_pkg + "\n");

    const std::string agent_pkg = project + "/agent.zvpkg";
    auto agent = run_zvsdk({"pack", "--agent", project + "/agent.toml", "--output", agent_pkg});
    EXPECT_EQ(agent.status, 0) << agent.err;
    EXPECT_EQ(agent.out, "agent package written to " + agent_pkg + "\n");
  }
}

// A substrate project declares no WASM target, so check accepts it.
TEST_F(ScaffoldEndToEnd, SubstrateProjectChecks) {
  const std::string project = (root_ / "substrate").string();
  // From the id "ledger" and this kind, both manifests get the capability "SubstrateLedger".
  auto made = run_zvsdk({"new", "--name", "bridge", "--module-id", "ledger", "--module-kind",
                         "substrate", "--output", project});
  ASSERT_EQ(made.status, 0) << made.err;
  auto checked = run_zvsdk({"check", "--module", project + "/modules/ledger/semantic-module.toml",
                            "--agent", project + "/agent.toml"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "bundle valid\n");
}

// Without --module-kind the module is of kind work; a refused module id exits 1 with one line
// and creates nothing.
TEST_F(ScaffoldEndToEnd, DefaultKindAndRefusedModuleId) {
  const std::string project = (root_ / "p").string();
  // Options are joined to their values by '=' here, while the other tests pass them as separate
  // arguments.
  auto made = run_zvsdk({"new", "--name=planner", "--module-id=ledger", "--output=" + project});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string manifest =
      support::files::read_file(project + "/modules/ledger/semantic-module.toml").value_or("");
  // The match spans two lines to check kind and capability together; work adds no prefix, so
  // "ledger" gives "Ledger".
  EXPECT_NE(manifest.find("kind = \"work\"\ncapabilities = [\"Ledger\"]\n"), std::string::npos)
      << manifest;

  const std::string other = (root_ / "q").string();
  // Taken from q/modules, this id would lead two levels up and put the module in root_/escape,
  // outside the project.
  auto refused =
      run_zvsdk({"new", "--name", "planner", "--module-id", "../../escape", "--output", other});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "invalid module id \"../../escape\": it has a \".\" or \"..\" component\n");
  EXPECT_FALSE(fs::exists(other));
}

// export-wit through the program writes the three files and reports the output as typed.
TEST_F(ScaffoldEndToEnd, ExportWit) {
  const std::string wit = (root_ / "wit").string();
  auto exported = run_zvsdk({"export-wit", "--output", wit});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "wit exported to " + wit + "\n");
  // The fallbacks differ, "" for the exported file and "-" for the stored one, so the comparison
  // still fails when neither can be read.
  for (const char* name : {"agent-task.wit", "agent-ledger.wit", "agent-guest.wit"})
    EXPECT_EQ(support::files::read_file(fs::path(wit) / name).value_or(""),
              support::files::read_file(fs::path(ZV_TEST_DATA) / "wit" / name).value_or("-"))
        << name;
}

}  // namespace
