#include "zvsdk-cli/wit_export.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  auto bytes = support::files::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes ? *bytes : std::string();
}

class WitExport : public ::testing::Test {
 protected:
  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  Result run(const std::string& output) {
    std::ostringstream out, err;
    const int status = zvsdk_cli::wit_export::run({output}, out, err);
    return {status, out.str(), err.str()};
  }

  support::testing::TempDir temp_{"zvsdk-wit"};
  const fs::path root_ = temp_.path;
};

constexpr const char* kFiles[] = {"agent-task.wit", "agent-ledger.wit", "agent-guest.wit"};

// Into a directory that does not exist yet (with missing parents), then again into the same one:
// both runs write the golden bytes.
TEST_F(WitExport, WritesTheGoldenFilesAndCreatesParents) {
  const fs::path output = root_ / "a" / "b" / "wit";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const Result result = run(output.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "wit exported to " + output.string() + "\n");
    EXPECT_EQ(result.err, "");
    for (const char* name : kFiles)
      EXPECT_EQ(read(output / name), read(fs::path(ZV_TEST_DATA) / "wit" / name)) << name;
  }
}

// The result line shows the output as typed, not a normalised path.
TEST_F(WitExport, ResultLineShowsOutputAsTyped) {
  const std::string typed = (root_ / "x" / "." / "y/").string();
  const Result result = run(typed);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "wit exported to " + typed + "\n");
  EXPECT_TRUE(fs::is_regular_file(root_ / "x/y/agent-guest.wit"));
}

TEST_F(WitExport, OutputThatIsAFileFailsAndWritesNothing) {
  const fs::path output = root_ / "taken";
  ASSERT_TRUE(support::files::write_file_atomic(output, "file").has_value());
  const Result result = run(output.string());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("cannot create directory " + output.string() + ": ", 0), 0u)
      << result.err;
  EXPECT_EQ(result.err.back(), '\n');
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
  EXPECT_EQ(read(output), "file");
}

// A file that cannot be written stops the export there: the earlier file stays, the later one
// is not written.
TEST_F(WitExport, FileThatCannotBeWrittenFails) {
  const fs::path output = root_ / "wit";
  fs::create_directories(output / "agent-ledger.wit");
  const Result result = run(output.string());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "cannot write " + (output / "agent-ledger.wit").string() + ": Is a directory\n");
  EXPECT_TRUE(fs::is_regular_file(output / "agent-task.wit"));
  EXPECT_FALSE(fs::exists(output / "agent-guest.wit"));
}

}  // namespace
