// What stands in place of the files zvpkg reads: a FIFO or a device is refused at once, never
// waited on, while a contract may still come through a pipe.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "support/testing/run_program.hpp"
#include "support/testing/tree.hpp"

namespace {

namespace fs = std::filesystem;
using package_test::PackageParts;
using support::testing::Ran;
using support::testing::RunOptions;

class StateFiles : public ::testing::Test {
 protected:
  support::testing::Tree t{"zvpkg-state"};
  const fs::path pk = t.root / "pk";

  // zvpkg with its arguments, stopped after a while should it wait: a run that has to be
  // stopped shows as status 124.
  Ran zvpkg(const std::vector<std::string>& args) const {
    std::vector<std::string> line = {"-s", "KILL", "20", ZV_BIN_DIR "/zvpkg"};
    line.insert(line.end(), args.begin(), args.end());
    return support::testing::run_program("timeout", line,
                                         RunOptions{.cwd = t.root,
                                                    .env = {{"ZVPKG_WORLD_PATH", std::nullopt},
                                                            {"ZORVANE_PACKAGE_DIR", std::nullopt},
                                                            {"HOME", t.root.string()}}});
  }

  void fifo(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
};

TEST_F(StateFiles, AFifoOrADeviceInPlaceOfAStateFileIsRefusedAtOnce) {
  PackageParts().write(t.root / "demo.zvpkg");
  t.file("world.toml", "");
  const std::string inventory = (pk / "inventory.json").string();
  const std::string store = (pk / "store").string();
  const std::string world = (t.root / "world.toml").string();
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"list", {"list", "--inventory", inventory}},
      {"show", {"show", "ob.ai.module.demo", "--inventory", inventory}},
      {"register", {"register", "demo.zvpkg", "--inventory", inventory, "--store-dir", store}},
      {"plan", {"plan", "--world", world, "--inventory", inventory, "--store-dir", store}},
      {"apply",
       {"apply", "--world", world, "--inventory", inventory, "--store-dir", store, "--yes"}},
      {"render-nixos-handoff", {"render-nixos-handoff", "--inventory", inventory}},
  };
  // The files each command reads; show reads the registries only for a package it finds.
  const std::map<std::string, std::vector<std::string>> reads = {
      {"list", {"inventory.json", "admission.json", "authorization.json"}},
      {"show", {"inventory.json"}},
      {"register", {"inventory.json"}},
      {"plan", {"inventory.json", "admission.json", "authorization.json"}},
      {"apply", {"inventory.json", "admission.json", "authorization.json", "acquisition.json"}},
      {"render-nixos-handoff",
       {"inventory.json", "admission.json", "authorization.json", "acquisition.json"}},
  };
  for (const auto& [name, args] : commands) {
    for (const std::string& file : reads.at(name)) {
      fs::remove_all(pk);
      fifo(pk / file);
      Ran ran = zvpkg(args);
      EXPECT_EQ(ran.status, 1) << name << " with a FIFO at " << file << ": " << ran.err;
      // register reports what the install read, as for any inventory it cannot read.
      const std::string within = name == "register" ? "inventory error: " : "";
      EXPECT_EQ(ran.err, "error: " + within + "io error: not a regular file\n")
          << name << ", " << file;
      EXPECT_EQ(ran.out, "") << name << ", " << file;
    }
  }

  // A device, and a link to a FIFO, the same.
  fs::remove_all(pk);
  fs::create_directories(pk);
  fs::create_symlink("/dev/null", pk / "admission.json");
  Ran device = zvpkg(commands[0].second);
  EXPECT_EQ(device.status, 1);
  EXPECT_EQ(device.err, "error: io error: not a regular file\n");
  fs::remove(pk / "admission.json");
  fifo(t.root / "elsewhere/fifo");
  fs::create_symlink(t.root / "elsewhere/fifo", pk / "authorization.json");
  Ran linked = zvpkg(commands[0].second);
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.err, "error: io error: not a regular file\n");
}

TEST_F(StateFiles, AContractIsReadAsAStreamWithoutWaitingForAWriter) {
  PackageParts().write(t.root / "demo.zvpkg");
  // A FIFO that no one writes reads as empty.
  fifo(t.root / "contract.fifo");
  Ran unwritten = zvpkg({"test", "demo.zvpkg", "--contract", "contract.fifo"});
  EXPECT_EQ(unwritten.status, 1);
  EXPECT_EQ(unwritten.err,
            "error: invalid contract contract.fifo: EOF while parsing a value at line 1 column "
            "0\n");
  EXPECT_EQ(unwritten.out, "");

  // A pipe from a process that writes it later is read to its end.
  Ran piped = support::testing::run_program(
      "bash",
      {"-c", fmt::format("exec '{}' test demo.zvpkg --contract <(sleep 0.3; printf '{{\"version\": "
                         "\"1.0.0\"}}')",
                         ZV_BIN_DIR "/zvpkg")},
      RunOptions{.cwd = t.root});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(
      piped.out.ends_with("validation: passed\n"
                          "lifecycle-boundary: source -> release -> test -> register -> "
                          "certify -> authorize\n"
                          "runtime-execution: not performed\n"))
      << piped.out;

  Ran mismatch = support::testing::run_program(
      "bash",
      {"-c", fmt::format("exec '{}' test demo.zvpkg --contract <(printf '{{\"version\": \"2\"}}')",
                         ZV_BIN_DIR "/zvpkg")},
      RunOptions{.cwd = t.root});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.err, "error: contract mismatch for version: expected 2, got 1.0.0\n");
}

}  // namespace
