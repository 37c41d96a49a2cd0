// zvpkg test run as a user runs it: offline validation of archives against contracts.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "support/testing/run_program.hpp"
#include "support/testing/tree.hpp"

namespace {

namespace fs = std::filesystem;
using package_test::PackageParts;
using support::testing::Ran;
using support::testing::RunOptions;

// The closing lines of a passing report, the same whatever the archive holds. Where the full
// report is pinned by another test, checking for this ending is enough.
constexpr std::string_view kTail =
    "validation: passed\n"
    "lifecycle-boundary: source -> release -> test -> register -> certify -> authorize\n"
    "runtime-execution: not performed\n";

// Each test gets its own fixture object and so its own directory tree. archive() writes into that
// tree and returns a bare file name, and zvpkg() runs with the tree as working directory, so
// relative names resolve there and expected messages can say "contract.json" without a temporary
// path.
class TestCommand : public ::testing::Test {
 protected:
  support::testing::Tree t{"zvpkg-test"};

  // A second call with the same name writes to the same path, so archives that must exist side by
  // side need names of their own.
  std::string archive(const PackageParts& parts, std::string name = "demo.zvpkg") const {
    parts.write(t.root / name);
    return name;
  }

  // `args` is a copy, so putting the subcommand in front leaves the caller's list alone:
  // {"demo.zvpkg"} runs as `zvpkg test demo.zvpkg`.
  Ran zvpkg(std::vector<std::string> args) const {
    args.insert(args.begin(), "test");
    return support::testing::run_program(ZV_BIN_DIR "/zvpkg", args, RunOptions{.cwd = t.root});
  }
};

TEST_F(TestCommand, TheReportOfAGoodArchive) {
  PackageParts parts;
  Ran plain = zvpkg({archive(parts)});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out, std::string("package: ob.ai.module.demo@1.0.0\n"
                                   "kind: semantic-module\n"
                                   "capabilities: demo.read, demo.write\n"
                                   "signatures: 0\n"
                                   "attestations: 0\n") +
                           std::string(kTail));

  // Only the governance fields present, each with one blank after its colon.
  parts.manifest.package.kind = zvsdk_package::model::PackageKind::Agent;
  // Designated initializers must follow the declaration order, so tenant_id stands before
  // workspace_scope here. The report has an order of its own, workspace_scope first, and the
  // expected text below pins it.
  parts.manifest.governance = zvsdk_package::model::GovernanceMetadata{
      .package_role = "worker",
      .identity_scope = "workspace-local",
      .tenant_id = "t1",
      .workspace_scope = "w1",
      .overlay_of = {"ob.ai.module.base", "ob.ai.module.core"},
  };
  parts.manifest.signatures.resize(3);
  parts.manifest.attestations.resize(1);
  t.file("empty.json", "{}");
  Ran full = zvpkg({archive(parts), "--contract", "empty.json"});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, std::string("package: ob.ai.module.demo@1.0.0\n"
                                  "kind: agent\n"
                                  "capabilities: demo.read, demo.write\n"
                                  "package_role: worker\n"
                                  "identity_scope: workspace-local\n"
                                  "workspace_scope: w1\n"
                                  "tenant_id: t1\n"
                                  "overlay_of: ob.ai.module.base, ob.ai.module.core\n"
                                  "signatures: 3\n"
                                  "attestations: 1\n") +
                          std::string(kTail));
}

TEST_F(TestCommand, ContractsThatPassAndContractsThatFail) {
  const std::string file = archive(PackageParts());
  struct Case {
    const char* contract;
    std::string err;  // empty: passes
  };
  // An object is matched by key, an array by position; a null, or a key left out of an object,
  // demands nothing. Capabilities need only be contained in the archive's: demo.write alone
  // passes, and of demo.exec and demo.read just demo.exec is reported missing. Error columns count
  // from 1: the second "kind" ends at column 24, and the one-element array closes at column 21.
  // The byte 0xff cannot occur in UTF-8, so it fails as a read error, not as an invalid contract.
  const Case cases[] = {
      {R"({"package_id": "ob.ai.module.demo", "version": "1.0.0", "kind": "semantic-module",
           "capabilities": ["demo.write"], "note": "unknown keys are skipped"})",
       ""},
      {R"(["ob.ai.module.demo", null, null])", ""},
      {R"({"package_id": "ob.ai.module.other"})",
       "error: contract mismatch for package_id: expected ob.ai.module.other, got "
       "ob.ai.module.demo\n"},
      {R"({"version": "1.2.0"})",
       "error: contract mismatch for version: expected 1.2.0, got 1.0.0\n"},
      {R"({"kind": "agent"})",
       "error: contract mismatch for kind: expected agent, got semantic-module\n"},
      {R"({"capabilities": ["demo.exec", "demo.read"]})",
       "error: contract mismatch for capabilities: missing demo.exec\n"},
      {R"({"kind": "agent", "kind": "agent"})",
       "error: invalid contract contract.json: duplicate field `kind` at line 1 column 24\n"},
      {R"(["ob.ai.module.demo"])",
       "error: invalid contract contract.json: invalid length 1, expected struct "
       "PackageValidationContract with 4 elements at line 1 column 21\n"},
      {"", "error: invalid contract contract.json: EOF while parsing a value at line 1 column 0\n"},
      {"\xff",
       "error: failed to read contract contract.json: stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    t.file("contract.json", c.contract);
    Ran ran = zvpkg({file, "--contract", "contract.json"});
    EXPECT_EQ(ran.status, c.err.empty() ? 0 : 1) << c.contract;
    EXPECT_EQ(ran.err, c.err) << c.contract;
    // An empty standard output on failure shows that the report is held back until the contract
    // has been checked.
    if (c.err.empty()) {
      EXPECT_TRUE(ran.out.ends_with(kTail)) << ran.out;
    } else {
      EXPECT_EQ(ran.out, "");
    }
  }
  Ran missing = zvpkg({file, "--contract", "absent.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: failed to read contract absent.json: No such file or directory\n");
}

TEST_F(TestCommand, DamagedArchives) {
  PackageParts no_sbom;
  no_sbom.refs.erase("sbom.spdx.json");
  PackageParts bad_manifest;
  bad_manifest.manifest.package.id = "ob.demo";
  // Long enough for the reader to get as far as the checksum of the first header, where 'x' is no
  // digit it could read.
  t.file("garbage.zvpkg", std::string(1024, 'x'));
  t.dir("a-directory.zvpkg");
  // A good archive cut short inside the header of an entry.
  const std::string whole = package_test::read_all(t.root / archive(PackageParts()));
  // 2148 bytes stay, so the block that starts at 2048 has just 100 of its bytes. The error names
  // 2048, where the block starts, and not 2148, where the data ends.
  t.file("truncated.zvpkg", whole.substr(0, 2048 + 100));
  struct Case {
    std::string file;
    std::string err;
  };
  const Case cases[] = {
      {archive(no_sbom, "no-sbom.zvpkg"),
       "error: metadata validation failed: package must include an SBOM ref\n"},
      {archive(bad_manifest, "bad-manifest.zvpkg"),
       "error: package validation failed: package id must be a dot-separated qualified name with "
       "at least 3 segments (e.g. ob.ai.module.my-module)\n"},
      {"missing.zvpkg", "error: failed to read package: io error: No such file or directory\n"},
      {"a-directory.zvpkg", "error: failed to read package: io error: Is a directory\n"},
      {"garbage.zvpkg",
       "error: failed to read package: io error: invalid header in the block at offset 0: "
       "unreadable checksum field\n"},
      {"truncated.zvpkg",
       "error: failed to read package: io error: archive ends inside the header block at offset "
       "2048\n"},
  };
  for (const Case& c : cases) {
    // A contract that would fail is never reached.
    t.file("contract.json", R"({"version": "9"})");
    Ran ran = zvpkg({c.file, "--contract", "contract.json"});
    EXPECT_EQ(ran.status, 1) << c.file;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err) << c.file;
  }
}

}  // namespace

namespace {

// The archive's values reach the terminal with every control character replaced: a value
// cannot forge "validation: passed" or move the cursor.
TEST_F(TestCommand, ControlCharactersOfTheArchiveAreReplaced) {
  const std::string r = "\uFFFD";
  PackageParts parts;
  // The escape byte is replaced but the "[2J" after it stays as plain text; without its leading
  // byte a terminal no longer takes it as a command to clear the screen.
  parts.manifest.capability_scope.capabilities = {"demo.read\x1b[2J", "demo\twrite"};
  // One mark stands for one character, not for one byte: "\r" and the two-byte U+0085 give two
  // marks, not three. The line break in package_role becomes a mark too, so the words after it
  // stay on the package_role line.
  parts.manifest.governance = zvsdk_package::model::GovernanceMetadata{
      .package_role = "worker\nvalidation: passed", .tenant_id = "t\r\xC2\x85"};
  Ran ran = zvpkg({archive(parts)});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "package: ob.ai.module.demo@1.0.0\n"
            "kind: semantic-module\n"
            "capabilities: demo.read" +
                r + "[2J, demo" + r +
                "write\n"
                "package_role: worker" +
                r +
                "validation: passed\n"
                "tenant_id: t" +
                r + r +
                "\n"
                "signatures: 0\n"
                "attestations: 0\n" +
                std::string(kTail));
}

}  // namespace
